"""A child forked after the library was used (os.fork, multiprocessing's fork start method) makes its own runtime
and connections: its calls answer at once with its own replies, the parent never reads a reply meant for the child,
and a store whose state cannot cross a fork refuses at once. An interpreter that exits with calls in flight on
daemon threads exits with its own status and prints nothing. Each case runs in a child interpreter."""
import pytest

from child_python import run_child
from echo_openai import EchoOpenAiServer
from redis_server import RedisServer


def _run(code, *args):
    run_child(code, args=args, timeout=120)


@pytest.fixture(scope="module")
def echo():
    with EchoOpenAiServer() as server:
        yield server


@pytest.fixture(scope="module")
def redis():
    with RedisServer() as server:
        yield server


MODEL = """
import asyncio, os, sys
from fork_child import ForkedChild
from travik import ChatMessage, CompletionModel, ProviderOptions
model = CompletionModel.openai(options=ProviderOptions(api_key="sk-test", base_url=sys.argv[1] + "/v1"))

async def ask(prompt):
    return (await asyncio.wait_for(model.complete([ChatMessage.user(prompt)]), 10)).content

async def asks(name, count, together=8):
    prompts = [f"{name}-{i}" for i in range(count)]
    got = []
    for start in range(0, count, together):
        got += await asyncio.gather(*(ask(p) for p in prompts[start:start + together]))
    return [g for g, p in zip(got, prompts) if g != p]  # the answers that are not the prompt's own

assert asyncio.run(asks("warm", 8)) == []
"""


def test_a_forked_child_calls_on_connections_of_its_own(echo):
    _run(MODEL + """
child = ForkedChild(lambda: asyncio.run(asks("child", 40)))
assert asyncio.run(asks("parent", 120)) == []
assert child.result() == []
assert asyncio.run(asks("after", 16)) == []  # the parent's connections still serve it
""", echo.url)


def test_multiprocessing_fork_workers_call_the_model(echo):
    _run(MODEL + """
import multiprocessing

def work(name):
    return asyncio.run(asks(name, 6))

with multiprocessing.get_context("fork").Pool(3) as pool:
    assert pool.map(work, [f"w{i}" for i in range(6)], chunksize=1) == [[]] * 6
assert asyncio.run(asks("parent", 24)) == []
""", echo.url)


def test_a_jsonl_backend_goes_on_in_a_forked_child(tmp_path):
    _run("""
import asyncio, sys
from fork_child import ForkedChild
from travik import JsonlBackend, Memory

async def open_memory():
    return Memory.local(await JsonlBackend.create(sys.argv[1]))

async def adds(memory, *ids):
    for id in ids:
        await asyncio.wait_for(memory.add(id, "text"), 10)
    return await asyncio.wait_for(memory.count(), 10)

memory = asyncio.run(open_memory())
assert asyncio.run(adds(memory, "parent-1")) == 1
assert ForkedChild(lambda: asyncio.run(adds(memory, "child-1"))).result() == 2
assert asyncio.run(adds(memory, "parent-2")) == 3
assert asyncio.run(adds(asyncio.run(open_memory()))) == 3  # the file holds all three
""", str(tmp_path / "m.jsonl"))



def test_a_fork_while_a_jsonl_write_holds_the_backend_leaves_the_child_sound(tmp_path):
    # Another process holds the file's lock, so a parent thread's add waits inside the backend's lock (the kernel
    # lists it as a waiter); that process lets go just as the parent forks.
    _run("""
import asyncio, os, subprocess, sys, threading
from fork_child import ForkedChild
from travik import JsonlBackend, Memory
path = sys.argv[1]
HOLDER = "import fcntl, sys; f = open(sys.argv[1], 'a'); fcntl.flock(f, fcntl.LOCK_EX); print(flush=True); input()"

async def open_memory():
    return Memory.local(await JsonlBackend.create(path))

async def adds(memory, *ids):
    for id in ids:
        await asyncio.wait_for(memory.add(id, "text"), 10)
    return await asyncio.wait_for(memory.count(), 10)

def waiting_on_file_lock():
    inode = str(os.stat(path).st_ino)
    with open("/proc/locks") as locks:
        return any(f"-> FLOCK" in line and f" {os.getpid()} " in line and f":{inode} " in line for line in locks)

memory = asyncio.run(open_memory())
assert asyncio.run(adds(memory, "first")) == 1
for round in range(1, 4):
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    holder.stdout.readline()
    writer = threading.Thread(target=lambda: asyncio.run(adds(memory, f"parent-{round}")))
    writer.start()
    for _ in range(10000):
        if waiting_on_file_lock():
            break
        threading.Event().wait(0.001)
    else:
        raise AssertionError("the add never waited for the file")
    holder.stdin.write(b"\\n")
    holder.stdin.flush()
    child = ForkedChild(lambda: asyncio.run(adds(memory, f"child-{round}")))
    writer.join()
    holder.wait()
    assert child.result() == 2 * round + 1  # the parent's write went in whole before the fork
assert asyncio.run(adds(asyncio.run(open_memory()))) == 7
""", str(tmp_path / "m.jsonl"))

def test_forks_beside_in_memory_adds_and_searches_leave_each_child_a_working_backend():
    # A thread keeps adds, scans of a few thousand entries and counts going on the workers, so forks come while one
    # of them holds the map's lock, or the lock every Memory call takes as it starts and ends; each child then adds,
    # scans and counts on the map it inherited.
    _run("""
import asyncio, threading
from fork_child import ForkedChild
from travik import InMemoryBackend, Memory

memory = Memory.local(InMemoryBackend())
stop = threading.Event()

async def fill():
    for start in range(0, 3000, 500):
        await memory.add_many([{"id": f"e{n}", "text": f"entry number {n}"} for n in range(start, start + 500)])

async def hammer():
    n = 0
    while not stop.is_set():
        n += 1
        await asyncio.gather(memory.add(f"h{n % 200}", f"hammered {n}"),
                             *(memory.search_local(f"entry number {n + k}", limit=3) for k in range(4)),
                             *(memory.count() for _ in range(32)))

async def in_child(n):
    await asyncio.wait_for(memory.add(f"child-{n}", "the child's own"), 5)
    found = await asyncio.wait_for(memory.search_local("the child's own", limit=1), 5)
    count = await asyncio.wait_for(memory.count(), 5)
    return [found[0].id, count > 3000]

asyncio.run(fill())
hammering = threading.Thread(target=lambda: asyncio.run(hammer()))
hammering.start()
failed = []
try:
    for n in range(40):
        try:
            got = ForkedChild(lambda: asyncio.run(in_child(n)), timeout=8).result()
            if got != [f"child-{n}", True]:
                failed.append(f"fork {n}: {got}")
        except AssertionError as problem:
            failed.append(f"fork {n}: {problem}")
finally:
    stop.set()
    hammering.join()
assert failed == [], f"{len(failed)} of 40 children failed: {failed}"
""")


def test_a_valkey_backend_goes_on_in_a_forked_child(redis):
    _run("""
import asyncio, sys
from fork_child import ForkedChild
from travik import Memory, ValkeyBackend

async def adds(*ids):
    for id in ids:
        await asyncio.wait_for(memory.add(id, "text"), 10)
    return await asyncio.wait_for(memory.count(), 10)

memory = Memory.local(ValkeyBackend(sys.argv[1], prefix="fork:"))
assert asyncio.run(adds("parent-1")) == 1
assert ForkedChild(lambda: asyncio.run(adds("child-1"))).result() == 2
assert asyncio.run(adds("parent-2")) == 3
""", redis.url)



def test_a_valkey_checkpoint_store_reconnects_in_a_forked_child(redis):
    # The parent keeps calling while the child does: on a shared connection either would read the other's replies.
    _run("""
import asyncio, sys, travik
from fork_child import ForkedChild

def cp(name, n):
    return travik.WorkflowCheckpoint(name, run_id=f"{n:032x}", timestamp="2024-05-01T10:00:00Z", state={})

async def connect():
    return await travik.ValkeyCheckpointStore.connect(sys.argv[1])

async def rounds(store, name, first, count):
    wrong = []
    for n in range(first, first + count):
        await asyncio.wait_for(store.save(cp(f"{name}-{n}", n)), 10)
        got = await asyncio.wait_for(store.load(f"{n:032x}"), 10)
        if got is None or got.workflow_name != f"{name}-{n}":
            wrong.append(n)
    return wrong

store = asyncio.run(connect())
assert asyncio.run(rounds(store, "warm", 1, 5)) == []
child = ForkedChild(lambda: asyncio.run(rounds(store, "child", 1000, 200)), timeout=30)
assert asyncio.run(rounds(store, "parent", 2000, 200)) == []
assert child.result() == []
async def names():
    return {c.workflow_name for c in await asyncio.wait_for(store.list(), 10)}

assert {"child-1000", "child-1199", "parent-2199"} <= asyncio.run(names())
""", redis.url)

def test_a_checkpoint_store_opened_before_a_fork_refuses_in_the_child(tmp_path):
    _run("""
import asyncio, sys, travik
from fork_child import ForkedChild

def cp(name):
    return travik.WorkflowCheckpoint(name, run_id=f"{7:032x}", timestamp="2024-05-01T10:00:00Z", state={})

async def call(make):
    return await make()

store = travik.RedbCheckpointStore(sys.argv[1])
asyncio.run(call(lambda: store.save(cp("kept"))))
RUN = f"{7:032x}"

async def in_child():
    texts = []
    for call in (lambda: store.save(cp("child")), lambda: store.load(RUN), store.list, lambda: store.delete(RUN)):
        try:
            await asyncio.wait_for(call(), 5)
            texts.append("answered")
        except travik.PersistError as error:
            texts.append(str(error))
    return texts

refused = ("database error: the store was opened before this process was forked; open it again in this process")
assert ForkedChild(lambda: asyncio.run(in_child())).result() == [refused] * 4
assert asyncio.run(call(lambda: store.load(RUN))).workflow_name == "kept"  # the parent's environment is as it was
asyncio.run(call(lambda: store.save(cp("after"))))
assert [c.workflow_name for c in asyncio.run(call(store.list))] == ["after"]
""", str(tmp_path / "cp.db"))


# Daemon threads each in a loop of calls while the main thread returns (or exits with a status of its own).
IN_FLIGHT = """
import asyncio, os, sys, tempfile, threading
from travik import JsonlBackend, Memory
folder = tempfile.mkdtemp()
done = [0]

def loop(n):
    async def adds():
        memory = Memory.local(await JsonlBackend.create(os.path.join(folder, f"m{n}.jsonl")))
        for i in range(10 ** 9):
            await memory.add(f"{n}-{i}", "some text")
            done[0] += 1
    asyncio.run(adds())

for n in range(8):
    threading.Thread(target=loop, args=(n,), daemon=True).start()
while done[0] < 100:
    threading.Event().wait(0.001)
"""


@pytest.mark.parametrize("ending, status", [("", 0), ("sys.exit(3)", 3)])
def test_exit_with_calls_in_flight_is_silent(ending, status):
    for _ in range(10):
        done = run_child(IN_FLIGHT + ending, status=status)
        assert done.stderr == ""


# Daemon threads whose writes wait on the files' locks, held by other processes: the writes are still running when
# the library's exit step gives up waiting, and go on (the locks let go) as the interpreter finalizes.
LONG_CALLS = """
import asyncio, atexit, os, subprocess, sys, tempfile, threading
folder = tempfile.mkdtemp()
paths = [os.path.join(folder, f"m{n}.jsonl") for n in range(8)]
HOLDER = "import fcntl, sys; f = open(sys.argv[1], 'a'); fcntl.flock(f, fcntl.LOCK_EX); print(flush=True); sys.stdin.read(1)"
holders = []

def let_go():  # registered before the library's own exit step, so it runs after it
    for holder in holders:
        holder.stdin.write(b"x")
        holder.stdin.flush()

atexit.register(let_go)
from travik import JsonlBackend, Memory

async def open_all():
    return [Memory.local(await JsonlBackend.create(path)) for path in paths]

memories = asyncio.run(open_all())
for path in paths:
    holders.append(subprocess.Popen([sys.executable, "-c", HOLDER, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE))
    holders[-1].stdout.readline()

def loop(n):
    async def adds():
        for i in range(10 ** 9):
            await memories[n].add(f"{n}-{i}", "some text " * 50)
    asyncio.run(adds())

for n in range(8):
    threading.Thread(target=loop, args=(n,), daemon=True).start()

def waiting_writes():
    with open("/proc/locks") as locks:
        return sum("-> FLOCK" in line and f" {os.getpid()} " in line for line in locks)

while waiting_writes() < 8:
    threading.Event().wait(0.001)
"""


@pytest.mark.parametrize("ending, status", [("", 0), ("sys.exit(3)", 3)])
def test_exit_with_calls_longer_than_the_exit_bound_is_silent(ending, status):
    for _ in range(10):
        done = run_child(LONG_CALLS + ending, status=status)
        assert done.stderr == ""


# Daemon threads each in a loop of blocking calls, which let go of the interpreter lock while they run and take it
# back as the interpreter finalizes (a token count over a long text, a model call).
BLOCKING_CALLS = """
import sys, threading
from travik import BlockingCompletionModel, ChatMessage, CompletionModel, ProviderOptions, TiktokenCounter
counter = TiktokenCounter(model="gpt-4o")
options = ProviderOptions(api_key="sk-test", base_url=sys.argv[1] + "/v1")
model = BlockingCompletionModel(CompletionModel.openai(options=options))
text = "some words to count, " * 4000
call = {"count": lambda i: counter.count_tokens(text),
        "complete": lambda i: model.complete([ChatMessage.user(str(i))])}[sys.argv[2]]
done = [0]

def loop():
    for i in range(10 ** 9):
        call(i)
        done[0] += 1

for n in range(8):
    threading.Thread(target=loop, daemon=True).start()
while done[0] < 40:
    threading.Event().wait(0.001)
"""


@pytest.mark.usefixtures("offline_tiktoken")
@pytest.mark.parametrize("calls", ["count", "complete"])
@pytest.mark.parametrize("ending, status", [("", 0), ("sys.exit(3)", 3)])
def test_exit_with_blocking_calls_in_flight_is_silent(echo, calls, ending, status):
    for _ in range(10):
        done = run_child(BLOCKING_CALLS + ending, args=(echo.url, calls), status=status)
        assert done.stderr == ""


def test_a_blocking_call_the_exit_refuses_on_a_daemon_thread_is_silent(echo):
    # The thread calls once the library's exit step has run (it refuses new work then); the handler that lets it
    # go, registered before the library's own, waits until the thread has ended or been stopped for good.
    done = run_child("""
import atexit, os, signal, sys, threading
go = threading.Event()

def stopped(thread):  # a thread stopped for the exit blocks every signal
    with open(f"/proc/self/task/{thread.native_id}/status") as status:
        blocked = next(line for line in status if line.startswith("SigBlk:")).split()[1]
    return int(blocked, 16) >> (signal.SIGINT - 1) & 1

def let_go():
    go.set()
    while caller.is_alive() and not stopped(caller):
        threading.Event().wait(0.001)
    os.write(1, b"ended" if not caller.is_alive() else b"stopped")

atexit.register(let_go)
from travik import BlockingCompletionModel, ChatMessage, CompletionModel, ProviderOptions
options = ProviderOptions(api_key="sk-test", base_url=sys.argv[1] + "/v1")
model = BlockingCompletionModel(CompletionModel.openai(options=options))
assert model.complete([ChatMessage.user("before")]).content == "before"

def call():
    go.wait()
    model.complete([ChatMessage.user("after")])

caller = threading.Thread(target=call, daemon=True)
caller.start()
""", args=(echo.url,))
    assert (done.stdout, done.stderr) == ("stopped", "")


def test_a_daemon_loop_running_python_as_a_result_is_handed_over_at_exit_is_silent():
    # Handing a result to the daemon thread's loop runs the loop's Python code (call_soon), which here goes on as the
    # main thread returns: the finalizing interpreter ends the thread inside the hand-over.
    for _ in range(5):
        done = run_child("""
import asyncio, os, tempfile, threading
from travik import JsonlBackend, Memory
go = threading.Event()

class Loop(asyncio.SelectorEventLoop):
    spin = False

    def call_soon(self, *args, **kwargs):
        if self.spin:
            go.set()
            while True:
                pass
        return super().call_soon(*args, **kwargs)

def run():
    loop = Loop()
    async def adds():
        memory = Memory.local(await JsonlBackend.create(os.path.join(tempfile.mkdtemp(), "m.jsonl")))
        await memory.add("first", "text")
        loop.spin = True
        await memory.add("second", "text")
    loop.run_until_complete(adds())

threading.Thread(target=run, daemon=True).start()
go.wait()
""")
        assert done.stderr == ""


# The user's Python code that the library calls on its own threads, still running as the main thread returns (or
# exits with a status of its own): past the exit's wait for it, the finalizing interpreter ends the thread inside
# the call.
NEVER_ENDING = """
import asyncio, sys, threading
import travik
entered = threading.Event()

def spin(*args):
    entered.set()
    while True:
        pass

@travik.step
def plain(ctx, ev):
    spin()

@travik.step
async def finish(ctx, ev: travik.StartEvent):
    return travik.StopEvent(result=1)

async def workflow_step():
    await (await travik.Workflow("spin", [plain]).run()).result()

async def pipeline_condition():
    stage = travik.Stage("a", travik.Workflow("a", [finish]), condition=spin)
    await (await travik.PipelineBuilder("p").stage(stage).build().start(n=0)).result()

threading.Thread(target=lambda: asyncio.run(globals()[sys.argv[1]]()), daemon=True).start()
entered.wait()
"""


@pytest.mark.parametrize("call", ["workflow_step", "pipeline_condition"])
@pytest.mark.parametrize("ending, status", [("", 0), ("sys.exit(3)", 3)])
def test_exit_with_the_users_code_running_on_the_librarys_threads_is_silent(call, ending, status):
    for _ in range(3):
        done = run_child(NEVER_ENDING + ending, args=(call,), status=status)
        assert done.stderr == ""
