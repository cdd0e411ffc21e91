"""A Dask cluster on this machine, for the tests and benchmarks of
`DBNBeatTracker.py batch --scheduler`: one `dask-scheduler` and N
single-threaded `dask-worker` processes on 127.0.0.1 (ephemeral ports, no
dashboards), stopped at the end by their process ids.

    with LocalCluster(folder, workers=2) as cluster:
        run(["/usr/bin/python3", "DBNBeatTracker.py", "batch", "--scheduler", cluster.address, ...])

Standard library only: the commands come with Debian's python3-distributed,
whose interpreter (`dask_python()`) is also the one to run the batch's
client with.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

START_TIMEOUT_S = 60  # a loaded machine takes a few seconds per process
POLL_S = 0.05
# What dask-worker logs once the scheduler has it.
REGISTERED = "Registered to:"
CANDIDATE_PYTHONS = (sys.executable, "/usr/bin/python3")


def dask_python():
    """An interpreter that imports dask.distributed, or None."""
    for python in CANDIDATE_PYTHONS:
        found = shutil.which(python)
        if found and subprocess.run([found, "-c", "import distributed"], capture_output=True).returncode == 0:
            return found
    return None


def missing_commands():
    """The Dask commands not on PATH."""
    return [name for name in ("dask-scheduler", "dask-worker") if shutil.which(name) is None]


class LocalCluster:
    """The scheduler and workers, each started in its own process group (a
    worker is a nanny with the worker proper as its child), their logs in
    folder. `address` is the scheduler's; `worker_pids()` the processes
    that run tasks (the nannies' children), to kill one mid-task."""

    def __init__(self, folder, workers, scheduler_environment=None):
        self.folder = Path(folder)
        self.worker_count = workers
        self.scheduler_environment = scheduler_environment  # added to this process's
        self.address = None
        self._processes = []  # (Popen, log path)

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *_exception):
        self.stop()

    def _start(self):
        scheduler_file = self.folder / "scheduler.json"
        self._spawn("scheduler", "dask-scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                    "--scheduler-file", scheduler_file, environment=self.scheduler_environment)
        self._wait_for(lambda: scheduler_file.is_file() and scheduler_file.stat().st_size, "the scheduler")
        self.address = json.loads(scheduler_file.read_text())["address"]
        for number in range(1, self.worker_count + 1):
            self._spawn(f"worker{number}", "dask-worker", "--scheduler-file", scheduler_file, "--nthreads", "1",
                        "--no-dashboard", "--name", f"w{number}", "--host", "127.0.0.1",
                        "--local-directory", self.folder / f"worker{number}")
        for _, log in self._processes[1:]:
            self._wait_for(lambda log=log: REGISTERED in log.read_text(errors="replace"), f"worker {log.stem}")

    def _spawn(self, name, *command, environment=None):
        log = self.folder / f"{name}.log"
        with open(log, "w") as out:
            process = subprocess.Popen([str(part) for part in command], stdout=out, stderr=subprocess.STDOUT,
                                       stdin=subprocess.DEVNULL, cwd=self.folder, start_new_session=True,
                                       env=dict(os.environ, **(environment or {})))
        self._processes.append((process, log))

    def _wait_for(self, ready, what):
        deadline = time.monotonic() + START_TIMEOUT_S
        while not ready():
            for process, log in self._processes:
                if process.poll() is not None:
                    raise RuntimeError(f"{log.stem} ended ({process.returncode}): {log.read_text()[-2000:]}")
            if time.monotonic() > deadline:
                raise RuntimeError(f"{what} not ready after {START_TIMEOUT_S} s")
            time.sleep(POLL_S)

    def worker_pids(self):
        """The processes that run tasks: the nannies' children."""
        nannies = {process.pid for process, _ in self._processes[1:]}
        children = []
        for entry in Path("/proc").iterdir():
            try:
                fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            if int(fields[1]) in nannies:  # the parent's pid, after the state
                children.append(int(entry.name))
        return children

    def kill_scheduler(self):
        os.killpg(self._processes[0][0].pid, signal.SIGKILL)

    def stop(self):
        """Ends every process group it started, the nannies' children with them."""
        for process, _ in reversed(self._processes):
            if process.poll() is None:
                try:
                    os.killpg(process.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for process, _ in self._processes:
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
            try:  # whatever of the group outlived its leader
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()
        self._processes = []
