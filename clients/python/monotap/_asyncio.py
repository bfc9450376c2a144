"""The capture with asyncio: async with, async for. Its blocking calls run on
threads (start and stop on asyncio's, the reads on one of the capture's
own, so that a capture waiting for audio holds no thread another needs);
the event loop never waits on monotap."""
import asyncio
import concurrent.futures
from typing import Any, AsyncIterator, Callable, Optional

_END = object()


def _in_thread(function: Callable[..., Any], *args: Any) -> "asyncio.Future[Any]":
    """function(*args) on asyncio's own threads (asyncio.to_thread, which
    does the same, is Python 3.9's)."""
    return asyncio.get_running_loop().run_in_executor(None, function, *args)


class AsyncMethods:
    """What Capture does under asyncio; see Capture."""

    async def astart(self, timeout: Optional[float] = None) -> Any:
        """start() for asyncio. Cancelled, it ends monotap before it re-raises."""
        starting = _in_thread(self.start, timeout)  # type: ignore[attr-defined]
        try:
            return await asyncio.shield(starting)
        except asyncio.CancelledError:
            # stop() ends the start at once, without an error of its own.
            try:
                await _in_thread(self.stop)  # type: ignore[attr-defined]
                await starting
            except Exception:  # noqa: BLE001  # the start's own failure: the cancellation is what counts
                pass
            raise

    async def astop(self) -> None:
        """stop() for asyncio."""
        await _in_thread(self.stop)  # type: ignore[attr-defined]

    async def __aenter__(self) -> Any:
        return await self.astart()

    async def __aexit__(self, kind: Any, value: Any, traceback: Any) -> None:
        if kind is None:
            await self.astop()
        else:
            try:
                await self.astop()
            except Exception:  # noqa: BLE001  # the body's exception is the one to see
                pass

    async def __aiter__(self) -> AsyncIterator[Any]:
        """The blocks, as iterating the capture gives them. Cancelled while it
        waits, it stops monotap."""
        blocks = iter(self)  # type: ignore[call-overload]
        if self._executor is None:  # type: ignore[has-type]
            self._executor = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="monotap reader")
        loop = asyncio.get_running_loop()
        while True:
            try:
                block = await loop.run_in_executor(self._executor, next, blocks, _END)
            except asyncio.CancelledError:
                try:
                    await _in_thread(self.stop)  # type: ignore[attr-defined]
                except Exception:  # noqa: BLE001  # the cancellation is what counts
                    pass
                raise
            except RuntimeError:
                if self._stopping:  # type: ignore[attr-defined]  # the executor was shut down by stop()
                    return
                raise
            if block is _END:
                return
            yield block
