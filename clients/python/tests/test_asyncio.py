"""The capture under asyncio: async with, async for, cancellation; the event
loop keeps running while monotap is waited for."""
import asyncio

import pytest

import monotap
from conftest import PATIENCE, gone


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, PATIENCE))


def test_async_with_and_async_for_read_the_blocks_in_order_and_stop_by_stdin(scripted):
    counting = 200 * 480

    async def main():
        ticks = 0

        async def ticking():  # the loop is never held by the capture
            nonlocal ticks
            while True:
                await asyncio.sleep(0.001)
                ticks += 1

        ticker = asyncio.ensure_future(ticking())
        samples = []
        async with monotap.Capture(path=scripted("capture")) as capture:
            async for block in capture:
                samples.extend(block)
                if samples and samples[-1] == counting - 1:
                    break
        ticker.cancel()
        return capture, samples, ticks

    capture, samples, ticks = run(main())
    assert capture.returncode == 0, f"monotap {capture.returncode} after its stdin closed"
    tail = samples[-counting:]
    assert tail == [float(i) for i in range(counting)], "the counting samples are not 0, 1, 2, ..."
    assert ticks > 0, "the event loop did not run while the capture did"


def test_an_error_of_the_running_capture_ends_async_for(scripted):
    async def main():
        async with monotap.Capture(path=scripted("capture-stop", "gone")) as capture:
            async for _ in capture:
                pass

    with pytest.raises(monotap.MonotapError) as raised:
        run(main())
    assert raised.value.message == "stream stopped: gone" and raised.value.code == "STREAM_STOPPED"


@pytest.mark.parametrize("scenario, when", [("hold-query", "starting"), ("endless", "reading")])
def test_cancelling_the_task_stops_monotap(scripted, scenario, when):
    async def main():
        capture = monotap.Capture(path=scripted(scenario))
        started = asyncio.Event()

        async def body():
            async with capture:
                started.set()
                async for _ in capture:
                    await asyncio.sleep(0)

        task = asyncio.ensure_future(body())
        if when == "reading":
            await started.wait()
        while capture._process is None:
            await asyncio.sleep(0.01)
        await asyncio.sleep(0.3)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return capture

    capture = run(main())
    assert capture.returncode is not None and gone(capture._process.pid), f"monotap still runs after a cancel while {when}"


def test_wait_for_bounds_a_start_that_never_gets_ready(scripted):
    capture = monotap.Capture(path=scripted("hold-query"))

    async def main():
        await asyncio.wait_for(capture.astart(), 0.5)

    with pytest.raises(asyncio.TimeoutError):
        run(main())
    assert capture.returncode is not None and gone(capture._process.pid)


def test_start_timeout_under_asyncio(scripted):
    async def main():
        async with monotap.Capture(path=scripted("hold-query"), timeout=0.5):
            pytest.fail("the body ran")

    with pytest.raises(monotap.StartTimeoutError):
        run(main())
