"""A text-to-speech provider written in Python, offline: a CustomProvider subclass implements
``text_to_speech`` with the standard library (a sine tone per word, written as a WAV file), and the typed method
calls it through the native handle, exactly as every other caller of the provider would.

    PYTHONPATH=build/dev/python .venv/bin/python examples/speech_provider.py
"""
import asyncio
import math
import pathlib
import struct
import tempfile
import wave

from travik import CustomProvider, SpeechRequest

SAMPLE_RATE = 16000


class ToneSpeech(CustomProvider):
    """Speaks every word as a short tone; the pitch follows the word's length."""

    out_dir = pathlib.Path(tempfile.gettempdir())

    async def text_to_speech(self, request):
        # `request` is a plain dict: {"text": ..., "speed": ..., "parameters": ...}, unset options left out.
        speed = request.get("speed") or 1.0
        samples = []
        for word in request["text"].split():
            pitch = 220.0 + 40.0 * len(word)
            count = int(SAMPLE_RATE * 0.15 / speed)
            samples += [int(12000 * math.sin(2 * math.pi * pitch * n / SAMPLE_RATE)) for n in range(count)]
            samples += [0] * int(SAMPLE_RATE * 0.05 / speed)
        path = self.out_dir / "speech.wav"
        with wave.open(str(path), "wb") as out:
            out.setnchannels(1)
            out.setsampwidth(2)
            out.setframerate(SAMPLE_RATE)
            out.writeframes(struct.pack(f"<{len(samples)}h", *samples))
        seconds = len(samples) / SAMPLE_RATE
        clip = {"media": {"url": path.as_uri(), "media_type": {"type": "wav"}, "file_size": path.stat().st_size,
                          "metadata": {"words": len(request["text"].split())}},
                "duration_seconds": seconds, "sample_rate": SAMPLE_RATE, "channels": 1}
        return {"audio": [clip], "timing": {"total_ms": 0}, "audio_seconds": seconds, "metadata": None}


async def main() -> None:
    with tempfile.TemporaryDirectory() as out_dir:
        provider = ToneSpeech("tone")  # the constructor takes the provider id (and an optional protocol) only
        provider.out_dir = pathlib.Path(out_dir)
        # The typed method of CustomProvider itself: the request crosses the native handle and back, as it does for
        # every caller that holds this provider.
        result = await CustomProvider.text_to_speech(provider, SpeechRequest(text="hello from travik", speed=1.0))
        (clip,) = result.audio
        with wave.open(str(pathlib.Path(out_dir) / "speech.wav"), "rb") as written:
            frames = written.getnframes()
        print(f"provider: {provider.provider_id}")
        print(f"audio: {len(result.audio)} clip, {clip.media.media_type}, {clip.sample_rate} Hz, "
              f"{clip.duration_seconds:.2f} s, {frames} frames, {clip.media.metadata['words']} words")


if __name__ == "__main__":
    asyncio.run(main())
