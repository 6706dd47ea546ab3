"""An image job and a transcription on fal's job queue, offline.

The repository's mock server (tests/support/mock_http.py with fal_wire.py) starts on 127.0.0.1 and plays fal's
queue: each job is queued, runs, completes, and its result is read into a typed result. With FAL_KEY set and
FAL_OFFLINE unset, the same code runs against fal itself.

    PYTHONPATH=build/dev/python .venv/bin/python examples/fal_media_offline.py
"""
import asyncio
import os
import pathlib
import sys

import travik


def offline_queue() -> str:
    """Starts the mock queue and returns its base URL; a placeholder key and a quick poll go with it."""
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "support"))
    import fal_wire
    from mock_http import MockHttpServer

    server = MockHttpServer().start()
    server.add_route("", **fal_wire.queue(prefix="/queue", states=["IN_QUEUE", "IN_PROGRESS", "COMPLETED"],
                                          inference_time=0.8, outputs={
                                              "fal-ai/flux/schnell": fal_wire.image_output(2),
                                              "fal-ai/whisper": fal_wire.transcription_output()}))
    os.environ["FAL_KEY"] = "fal-offline-key"
    os.environ["TRAVIK_FAL_POLL_MS"] = "20"
    return server.url + "/queue"


async def main() -> None:
    base_url = offline_queue() if not os.environ.get("FAL_KEY") or os.environ.get("FAL_OFFLINE") else None
    fal = travik.FalProvider(options=travik.FalOptions(base_url=base_url))

    image = await fal.generate_image(travik.ImageRequest(prompt="a red fox in the snow", width=1024, height=768,
                                                         num_images=2))
    print(f"images: {len(image.images)} in {image.timing.total_ms} ms")
    for generated in image.images:
        print(f"  {generated.width}x{generated.height} {generated.media.url}")

    transcript = await fal.transcribe(travik.TranscriptionRequest(audio_url="https://example.com/kenobi.wav",
                                                                  diarize=True))
    print(f"transcript: {transcript.text}")
    for segment in transcript.segments:
        print(f"  {segment!r}")
    print(f"language: {transcript.language}")


if __name__ == "__main__":
    asyncio.run(main())
