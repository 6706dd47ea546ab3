"""A loopback HTTP server that reads one request and never answers, for tests that cancel a call in flight.

``server, url, arrived, dropped = await hanging_server()`` inside a running loop; ``async with server:`` closes it.
`url` ends in "/v1"; `arrived` is set once a request's head has been read, `dropped` once the client has closed the
connection.
"""
import asyncio


async def hanging_server():
    dropped, arrived = asyncio.Event(), asyncio.Event()

    async def handle(reader, writer):
        await reader.readuntil(b"\r\n\r\n")
        arrived.set()
        while await reader.read(1024):
            pass
        dropped.set()
        writer.close()

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    return server, f"http://127.0.0.1:{server.sockets[0].getsockname()[1]}/v1", arrived, dropped
