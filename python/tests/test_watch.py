"""Watches: line events, their timeouts, the descriptor for select and asyncio,
several watches on one device, a write while a wait goes on, an unplug during a wait."""

from __future__ import annotations

import asyncio
import select
import threading
import time
from typing import Iterator, List

import pytest

import zeldaq
from conftest import Plant

SERIAL = "PY7250B"


@pytest.fixture
def dev(plant: Plant) -> Iterator[zeldaq.Device]:
    for port in range(4):
        plant.set_input(SERIAL, port, 0)
    with zeldaq.open(plant.numbers[SERIAL]) as d:
        yield d


def _seen(events: List[zeldaq.Event]) -> list:
    return [(e.line, e.edge, e.ports, e.coalesced) for e in events]


def test_rising_edges_of_two_lines(plant: Plant, dev: zeldaq.Device) -> None:
    with dev.watch("in0.0", "in0.1", edge="rising") as w:
        plant.set_input(SERIAL, 0, 0x01)
        before = time.time()
        first = w.wait(5.0)
        plant.set_input(SERIAL, 0, 0x03)
        second = w.wait(5.0)
        plant.set_input(SERIAL, 0, 0x00)  # falling: nobody asked
        rest = list(w.events(timeout=0.3))
    assert _seen(first) == [("in0.0", "rising", b"\x01\x00\x00\x00", False)]
    assert _seen(second) == [("in0.1", "rising", b"\x03\x00\x00\x00", False)]
    assert rest == []
    assert before - 5 < first[0].time <= time.time()


def test_both_edges_of_a_whole_port(plant: Plant, dev: zeldaq.Device) -> None:
    with dev.watch("in2.*") as w:
        plant.set_input(SERIAL, 2, 0x80)
        up = w.wait(5.0)
        plant.set_input(SERIAL, 2, 0x00)
        down = w.wait(5.0)
    assert _seen(up) == [("in2.7", "rising", b"\x00\x00\x80\x00", False)]
    assert _seen(down) == [("in2.7", "falling", b"\x00\x00\x00\x00", False)]


def test_occurrences_the_latch_swallowed_are_coalesced(plant: Plant, dev: zeldaq.Device) -> None:
    with dev.watch("in1.2") as w, dev.watch("in3.7") as fence:
        plant.set_input(SERIAL, 1, 0x04)
        plant.set_input(SERIAL, 1, 0x00)  # before anyone read the first
        # The driver decodes the module's reports in order: once the fence's is in,
        # so are both of the line's.
        plant.set_input(SERIAL, 3, 0x80)
        assert [e.line for e in fence.wait(5.0)] == ["in3.7"]
        events = w.wait(0)
    # The record holds the ports as the line's own last report found them.
    assert _seen(events) == [("in1.2", "falling", b"\x00\x00\x00\x00", True)]


def test_events_stops_at_its_timeout(dev: zeldaq.Device) -> None:
    with dev.watch("in0.5") as w:
        for timeout in (0, 0.2):
            start = time.monotonic()
            assert list(w.events(timeout=timeout)) == []
            took = time.monotonic() - start
            assert timeout <= took < timeout + 1.0
        assert w.wait(0) == []


@pytest.mark.parametrize("timeout, ms", [
    (None, -1), (0, 0), (0.0001, 1), (0.25, 250), (1.5, 1500), (2147483.647, 0x7FFFFFFF), (1e12, 0x7FFFFFFF),
    (float("inf"), 0x7FFFFFFF),
])
def test_timeouts_in_the_librarys_milliseconds(timeout: object, ms: int) -> None:
    from zeldaq._device import _timeout_ms
    assert _timeout_ms(timeout) == ms  # type: ignore[arg-type]


def test_events_yields_each_event_until_the_timeout(plant: Plant, dev: zeldaq.Device) -> None:
    seen = threading.Semaphore(0)
    with dev.watch("in3.0", edge="rising") as w:
        def raise_lines() -> None:
            plant.set_input(SERIAL, 3, 0x01)
            seen.acquire(timeout=5)  # each rise read before the next, so none is swallowed
            plant.set_input(SERIAL, 3, 0x00)
            plant.set_input(SERIAL, 3, 0x01)
        raiser = threading.Thread(target=raise_lines)
        raiser.start()
        start = time.monotonic()
        lines = []
        for e in w.events(timeout=1.5):
            lines.append((e.line, e.edge, e.coalesced))
            seen.release()
        took = time.monotonic() - start
        raiser.join()
    assert lines == [("in3.0", "rising", False)] * 2
    assert 1.5 <= took < 2.5


def test_the_descriptor_is_readable_while_an_event_is_signalled(plant: Plant, dev: zeldaq.Device) -> None:
    with dev.watch("in0.4") as w:
        assert isinstance(w.fileno(), int)
        assert select.select([w], [], [], 0) == ([], [], [])
        plant.set_input(SERIAL, 0, 0x10)
        assert select.select([w], [], [], 5.0)[0] == [w]
        assert [e.line for e in w.wait(0)] == ["in0.4"]
        assert select.select([w], [], [], 0) == ([], [], [])
        plant.set_input(SERIAL, 0, 0x00)
        assert select.select([w], [], [], 5.0)[0] == [w]
        w.clear()
        assert w.wait(0) == []


def test_async_for_through_the_descriptor(plant: Plant, dev: zeldaq.Device) -> None:
    async def main() -> list:
        seen = []
        with dev.watch("in1.*", edge="rising") as w:
            async def raise_lines() -> None:
                for value in (0x01, 0x03):
                    await asyncio.sleep(0.05)
                    await asyncio.to_thread(plant.set_input, SERIAL, 1, value)
            raiser = asyncio.create_task(raise_lines())
            async for ev in w:
                seen.append((ev.line, ev.edge))
                if len(seen) == 2:
                    break
            await raiser
        return seen

    assert asyncio.run(asyncio.wait_for(main(), 10)) == [("in1.0", "rising"), ("in1.1", "rising")]


def test_a_close_ends_async_for(dev: zeldaq.Device) -> None:
    async def main() -> int:
        w = dev.watch("in0.6")
        asyncio.get_running_loop().call_later(0.1, dev.close)
        with pytest.raises(zeldaq.Error) as raised:
            async for _ in w:
                pass
        return raised.value.code

    assert asyncio.run(asyncio.wait_for(main(), 10)) == 0xE0000045


def test_watches_share_the_device(plant: Plant, dev: zeldaq.Device) -> None:
    first = dev.watch("in1.0", edge="rising")
    second = dev.watch("in1.1", edge="rising")
    with pytest.raises(zeldaq.BadArgument) as raised:
        dev.watch("in1.0", edge="falling")
    assert raised.value.code == 0xE0000044
    second.close()  # stopping one line's events stops all: the first must go on
    plant.set_input(SERIAL, 1, 0x03)
    assert [e.line for e in first.wait(5.0)] == ["in1.0"]
    first.close()
    first.close()
    with pytest.raises(zeldaq.Error) as closed:
        first.wait(0)
    assert closed.value.code == 0xE0000045


@pytest.mark.parametrize("lines, edge", [
    ((), "both"), (("out0.0",), "both"), (("in4.0",), "both"), (("in0.8",), "both"), (("in0",), "both"),
    (("in0.0", "bogus"), "both"), (("in0.0",), "up"), ((3,), "both"),
])
def test_a_watch_refuses(dev: zeldaq.Device, lines: tuple, edge: str) -> None:
    with pytest.raises(zeldaq.BadArgument) as raised:
        dev.watch(*lines, edge=edge)
    assert raised.value.code == 0xE0000044


@pytest.mark.parametrize("timeout", [-1, -0.001, float("nan"), "1", True])
def test_a_timeout_must_be_seconds_not_negative(dev: zeldaq.Device, timeout: object) -> None:
    with dev.watch("in0.0") as w:
        for attempt in (lambda: w.events(timeout=timeout), lambda: w.wait(timeout)):  # type: ignore[arg-type]
            with pytest.raises(zeldaq.BadArgument) as raised:
                attempt()
            assert raised.value.code == 0xE0000044


def test_a_thread_writes_while_another_waits(plant: Plant, dev: zeldaq.Device) -> None:
    with dev.watch("in0.2") as w:
        got: list = []
        waiter = threading.Thread(target=lambda: got.extend(w.wait(10.0)))
        waiter.start()
        time.sleep(0.1)
        for value in range(32):
            dev.outputs[0] = value
            assert dev.outputs[0] == value
        assert waiter.is_alive()  # the writes went through beside the wait
        plant.set_input(SERIAL, 0, 0x04)
        waiter.join(10)
    assert [e.line for e in got] == ["in0.2"]


def test_an_unplug_during_a_wait_is_disconnected(plant: Plant) -> None:
    dev = zeldaq.open(plant.numbers["PYWAIT"])
    w = dev.watch("in0.0")
    raised: list = []

    def wait() -> None:
        try:
            w.wait(10.0)
        except zeldaq.Error as e:
            raised.append(e)

    waiter = threading.Thread(target=wait)
    waiter.start()
    time.sleep(0.1)
    plant.unplug("PYWAIT")
    waiter.join(10)
    assert not waiter.is_alive()
    assert [type(e) for e in raised] == [zeldaq.Disconnected]
    assert raised[0].code == 0xE0000015
    with pytest.raises(zeldaq.Disconnected) as gone:
        dev.inputs[0]
    assert gone.value.code == 0xE0000015
    dev.close()
