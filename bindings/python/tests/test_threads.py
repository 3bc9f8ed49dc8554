# SPDX-License-Identifier: Apache-2.0
"""Threads: cancel from a second thread, close during a call, several readers
at once, one reader shared by several threads, which take turns in the order
they come, and calls from a reader's own callbacks."""

from __future__ import annotations

import gc
import threading
import time
from typing import Any, Callable, List, Optional

import pytest

import tavor32
from tavor32._reader import _Turns
from conftest import TI_BLOCK, wait_until

# Loose bounds on a loaded machine: the library ends a cancelled call within
# 50 ms; the waits cancelled here would last 5 s and 8.5 s.
CANCEL_BOUND = 2.0


class Worker(threading.Thread):
    """Runs `call` on its own thread and keeps its outcome and when it ended."""

    def __init__(self, call: Callable[[], Any]) -> None:
        super().__init__(daemon=True)
        self.call = call
        self.result: Any = None
        self.error: Optional[BaseException] = None
        self.ended = 0.0

    def run(self) -> None:
        try:
            self.result = self.call()
        except BaseException as error:
            self.error = error
        self.ended = time.monotonic()

    def outcome(self) -> Any:
        self.join(30)
        assert not self.is_alive(), "the call never ended"
        if self.error is not None:
            raise self.error
        return self.result


def wait_for_silent_module(sim, reader: tavor32.Reader) -> Worker:
    """A magnetic card read on its own thread, from a simulator that has
    fallen silent, once it has sent its request and waits for the answer."""
    sent = threading.Event()
    reader.set_trace(lambda direction, data: sent.set() if direction == tavor32.TRACE_SENT else None)
    sim.pause()
    worker = Worker(reader.mag_read)
    worker.start()
    assert sent.wait(10)
    return worker


def test_cancel_a_magnetic_wait_from_another_thread(sim) -> None:
    with tavor32.open(sim.path, tavor32.MAGSTRIPE_BAUD) as reader:
        worker = wait_for_silent_module(sim, reader)
        cancelled = time.monotonic()
        reader.cancel()
        with pytest.raises(tavor32.Cancelled):
            worker.outcome()
        assert worker.ended - cancelled < CANCEL_BOUND
        sim.resume()
        time.sleep(0.3)  # the module's answer to the cancelled read comes and goes
        reader.mag_write(b"NEXT")
        assert reader.mag_read() == b"NEXT"


def test_cancel_a_card_image_from_another_thread(make_sim) -> None:
    sim = make_sim()  # paced: the image takes 8.5 s
    with tavor32.open(sim.path) as reader:
        arriving = threading.Event()
        worker = Worker(lambda: reader.card_image_read(lambda done, total: arriving.set()))
        worker.start()
        assert arriving.wait(10)
        cancelled = time.monotonic()
        reader.cancel()
        with pytest.raises(tavor32.Cancelled):
            worker.outcome()
        assert worker.ended - cancelled < CANCEL_BOUND
        assert reader.ti_read().block == TI_BLOCK


def test_cancel_with_nothing_in_progress_does_nothing(sim) -> None:
    with tavor32.open(sim.path) as reader:
        reader.cancel()
        reader.beep(1)


def test_close_during_a_call_cancels_it_and_frees_the_port(sim) -> None:
    reader = tavor32.open(sim.path, tavor32.MAGSTRIPE_BAUD)
    worker = wait_for_silent_module(sim, reader)
    closing = time.monotonic()
    reader.close()
    assert time.monotonic() - closing < CANCEL_BOUND
    with pytest.raises(tavor32.Cancelled):
        worker.outcome()
    assert reader.closed
    sim.resume()
    with tavor32.open(sim.path) as again:
        again.beep(1)


def test_two_readers_in_two_threads(make_sim) -> None:
    sims = [make_sim("--no-pacing"), make_sim("--no-pacing")]
    readers = [tavor32.open(sim.path) for sim in sims]
    rounds = 25

    def drive(index: int) -> List[bytes]:
        reader = readers[index]
        pages = []
        for turn in range(rounds):
            page = bytes([0xA0 + index, turn, index, turn ^ 0xFF])
            reader.page_write(turn % 7, page)
            assert reader.page_read(turn % 7) == page
            assert reader.block_read(2) == bytes.fromhex("B0B1B2B3")
            pages.append(page)
        return pages

    workers = [Worker(lambda index=index: drive(index)) for index in range(2)]
    for worker in workers:
        worker.start()
    written = [worker.outcome() for worker in workers]
    for reader in readers:
        reader.close()
    for index, sim in enumerate(sims):
        state = sim.stop()
        last = {turn % 7: written[index][turn] for turn in range(rounds)}
        for line in state["at88-page"]:
            number, _, rest = line.partition(" ")
            if int(number) in last:
                assert bytes.fromhex(rest) == last[int(number)], (index, number)


def test_a_reader_waiting_holds_up_no_other_thread(make_sim) -> None:
    # While one thread waits inside the library for a silent module, the
    # interpreter runs another thread's calls on another reader.
    silent, live = make_sim("--no-pacing"), make_sim("--no-pacing")
    with tavor32.open(silent.path, tavor32.MAGSTRIPE_BAUD) as waiting, tavor32.open(live.path) as working:
        worker = wait_for_silent_module(silent, waiting)
        for turn in range(10):
            working.beep(turn)
            assert working.rom_read() == bytes.fromhex("A825612C")
        assert worker.is_alive()
        waiting.cancel()
        with pytest.raises(tavor32.Cancelled):
            worker.outcome()


def test_one_reader_shared_by_two_threads(sim) -> None:
    with tavor32.open(sim.path) as reader:

        def drive(page_number: int) -> None:
            for turn in range(25):
                page = bytes([page_number, turn, 0x5A, 0xA5])
                reader.page_write(page_number, page)
                assert reader.page_read(page_number) == page
                assert reader.em4100_read() == bytes.fromhex("12345678")

        workers = [Worker(lambda page_number=page_number: drive(page_number)) for page_number in (3, 4)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.outcome()


def test_close_from_a_callback_of_its_own_call(make_sim) -> None:
    sim = make_sim()  # paced: the image takes 8.5 s
    reader = tavor32.open(sim.path)
    started = time.monotonic()
    with pytest.raises(tavor32.Cancelled):
        reader.card_image_read(lambda done, total: reader.close())
    assert time.monotonic() - started < 4 and reader.closed
    with tavor32.open(sim.path) as again:  # the port was let go
        again.beep(1)


def test_threads_on_one_reader_take_turns_in_the_order_they_come(sim) -> None:
    # Three threads beep back to back for 3 s. A call waits for the calls
    # queued ahead of it, one of each other thread, and no more; a thread
    # that is slow on its way in may see one more of each.
    threads = 3
    stop_at = time.monotonic() + 3
    finished = [0]
    count = threading.Lock()
    tallies: List[List[int]] = [[] for _ in range(threads)]
    with tavor32.open(sim.path) as reader:

        def drive(index: int) -> None:
            while time.monotonic() < stop_at:
                with count:
                    before = finished[0]
                reader.beep(index)
                with count:
                    tallies[index].append(finished[0] - before)
                    finished[0] += 1

        workers = [Worker(lambda index=index: drive(index)) for index in range(threads)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.outcome()
    calls = [len(tally) for tally in tallies]
    overtaken = max(max(tally) for tally in tallies)
    print(f"calls per thread: {calls}; most calls of others during one call: {overtaken}")
    assert min(calls) > 0
    assert overtaken <= 2 * (threads - 1)


def test_a_waiter_that_gives_up_passes_no_turn_by() -> None:
    turns = _Turns()
    turns.acquire()
    order: List[str] = []

    def wait(name: str, give_up: bool = False) -> Worker:
        def leave() -> None:
            raise KeyboardInterrupt

        def take() -> None:
            turns.acquire(leave if give_up else None, 0.05)
            order.append(name)
            turns.release()

        worker = Worker(take)
        worker.start()
        return worker

    def queued(count: int) -> bool:
        return wait_until(lambda: len(turns._queue) == count)

    first = wait("first")
    assert queued(1)
    quitter = wait("quitter", give_up=True)
    with pytest.raises(KeyboardInterrupt):
        quitter.outcome()
    assert queued(1)
    last = wait("last")
    assert queued(2)
    turns.release()
    first.outcome()
    last.outcome()
    assert order == ["first", "last"]
    turns.acquire()  # and the lock is free again


# Calls on a reader from inside one of its own callbacks: each would wait for
# the call it came from.
CALLS_FROM_A_CALLBACK = {
    "beep": lambda r: r.beep(1),
    "page_read": lambda r: r.page_read(2),
    "card_image_read": lambda r: r.card_image_read(),
    "set_trace": lambda r: r.set_trace(None),
}


def test_calls_from_a_callback_of_their_own_reader_are_refused_at_once(sim) -> None:
    with tavor32.open(sim.path) as reader:
        # As a user first writes it: the refusal comes out of the call.
        reader.set_trace(lambda direction, data: reader.beep(1))
        started = time.monotonic()
        with pytest.raises(tavor32.Reentered):
            reader.page_read(2)
        assert time.monotonic() - started < CANCEL_BOUND

        refused: List[str] = []
        statuses: List[Optional[int]] = []

        def calls(*_: Any) -> None:
            if refused:
                return
            for name, call in CALLS_FROM_A_CALLBACK.items():
                with pytest.raises(tavor32.Reentered) as raised:
                    call(reader)
                assert raised.value.code == tavor32.Result.REENTERED
                refused.append(name)
            statuses.append(reader.last_status())

        reader.set_trace(calls)
        assert reader.page_read(2) == bytes.fromhex("AABBCCDD")
        assert refused == list(CALLS_FROM_A_CALLBACK) and statuses == [1]
        reader.set_trace(None)
        refused.clear()
        statuses.clear()
        assert len(reader.card_image_read(calls)) == 2048
        assert refused == list(CALLS_FROM_A_CALLBACK) and statuses == [1]
        reader.beep(1)


def test_a_second_close_returns_once_the_port_is_closed(make_sim) -> None:
    sim = make_sim()  # paced: the image takes 8.5 s
    reader = tavor32.open(sim.path)
    in_callback, go_on = threading.Event(), threading.Event()

    def hold(done: int, total: int) -> None:
        in_callback.set()
        go_on.wait(10)  # the call holds the reader until told

    reading = Worker(lambda: reader.card_image_read(hold))
    reading.start()
    assert in_callback.wait(10)
    closers = [Worker(reader.close), Worker(reader.close)]
    for closer in closers:
        closer.start()
    time.sleep(0.3)
    # Neither close can have closed the port: the call still holds it.
    assert all(closer.is_alive() for closer in closers)
    go_on.set()
    for closer in closers:
        closer.outcome()
        with tavor32.open(sim.path) as again:  # the port is let go by then
            again.beep(1)
    with pytest.raises(tavor32.Cancelled):
        reading.outcome()


def test_a_reader_with_a_trace_lets_its_port_go_when_dropped(sim) -> None:
    gc.disable()  # no collector run may stand in for the reference count
    try:
        reader = tavor32.open(sim.path)
        reader.set_trace(lambda direction, data: None)
        reader.beep(1)
        del reader
        with tavor32.open(sim.path) as again:
            again.beep(1)
    finally:
        gc.enable()
