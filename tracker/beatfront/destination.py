"""Where a result goes, decided before the analysis so that a result that
cannot be written is reported before a long wait: a file, replaced whole
(ResultFile), standard output (StandardOutput), or nowhere (NoResult: --tempo
alone). Each gives writer(work), a text stream for the block that computes
the result: nothing reaches the destination unless the block succeeds and
work.goes_on() still holds at its end."""

import contextlib
import errno
import io
import os
import stat
import sys
import time
import zlib

from .errors import Cancelled, TrackerError, cannot_write, os_reason
from .formats import BEAT_LIST
from .stopping import WAIT_STEP_S

STANDARD_OUTPUT = "-"  # as an output path
# A temporary file beside a result being written: its target's tag, then random digits.
TEMPORARY_NAME = r"\.beats-([0-9a-f]{8})-[0-9a-f]{8}\.tmp"


def destination_for(output, audio, replace=True):
    """Where output (a path, "-", or None for no result) leads."""
    if output is None:
        return NoResult()
    if output == STANDARD_OUTPUT:
        return StandardOutput()
    return ResultFile(output, audio, replace=replace)


class NoResult:
    """No result is written, though it is computed whole."""
    path = None

    @contextlib.contextmanager
    def writer(self, work):
        text = io.StringIO()
        yield text
        if not work.goes_on():
            raise Cancelled()
        self._deliver(text.getvalue())

    def _deliver(self, _text):
        pass


class StandardOutput(NoResult):
    """Standard output, written once the result is complete."""

    def _deliver(self, text):
        write_standard_output(text)


class ResultFile:
    """A result's file:
    - a FIFO, a device or another special file, or a link to one, is written in
      place once the result is complete, as the shell's `>` would;
    - otherwise the file the name leads to (a link's final target, in its own
      folder) is replaced whole: written beside it as a temporary file,
      synced, and renamed over it, keeping the replaced file's mode and owner.
      Only an empty file or an earlier result of the same kind (a beat list,
      a click track) is ever replaced: any other existing file (audio, a
      document) is refused and left as it is. Without replace, no existing
      file is replaced at all (a batch's, whose inputs often lie beside
      reference beats named as its results would be)."""

    def __init__(self, output, audio, kind=BEAT_LIST, replace=True):
        self.output = output
        if not output:
            raise TrackerError("cannot write", output, "the file name is empty")
        if output.endswith(("/", os.sep)):  # a name with a separator at the end names a folder
            reason = "is a directory" if os.path.isdir(output) else "not a directory"
            raise TrackerError("cannot write", output, reason)
        try:
            existing = os.stat(output)
        except FileNotFoundError:
            existing = None  # a new file, or a link to one
        except OSError as error:
            raise cannot_write(output, error) from None
        if not replace and os.path.lexists(output):
            raise _exists(output)
        self.in_place = existing is not None and not stat.S_ISREG(existing.st_mode)
        self.existing = existing
        if existing is None or self.in_place:
            if existing is not None and stat.S_ISDIR(existing.st_mode):
                raise TrackerError("cannot write", output, "is a directory")
            if self.in_place and not kind.may_be_special:
                raise TrackerError("cannot write", output, f"a {kind.name} goes to a regular file only")
            if self.in_place and not os.access(output, os.W_OK):
                raise TrackerError("cannot write", output, "permission denied")
        elif _same_file(audio, output):
            raise TrackerError("cannot write", output, "it is the audio file itself")
        elif existing.st_size and not kind.replaceable(output, existing):
            raise TrackerError("cannot write", output,
                               f"it is an existing file that holds no {kind.name}, left as it is")
        self.replace = replace
        self.path = os.path.realpath(output)

    @contextlib.contextmanager
    def writer(self, work):
        if self.in_place:
            text = io.StringIO()  # kept in memory until it can be written in place
            yield text
            _write_in_place(self.output, text.getvalue(), work)
            return
        with self._replacement(work) as (_, descriptor):
            with os.fdopen(descriptor, "w", encoding="ascii", newline="\n") as out:
                yield out
                out.flush()
                os.fsync(out.fileno())  # the data is on disk before the name points at it

    @contextlib.contextmanager
    def named_file(self, work):
        """The path of a temporary file beside the destination, for the block
        to have written by name (by the core); renamed over the destination
        when the block succeeds and work.goes_on() still holds at its end."""
        with self._replacement(work) as (temporary, descriptor):
            try:
                yield temporary
                os.fsync(descriptor)  # the same file: what the core wrote is on disk
            finally:
                os.close(descriptor)

    @contextlib.contextmanager
    def _replacement(self, work):
        """A new temporary file beside the destination, its path and an open
        descriptor (the block closes it), renamed over the destination once
        the block is done, or removed."""
        try:
            temporary, descriptor = _create_temporary(self.path, self.existing)
        except OSError as error:
            raise cannot_write(self.output, error) from None
        try:
            yield temporary, descriptor
            if not work.goes_on():
                raise Cancelled()
            _publish(temporary, self.path, self.replace)
        except BaseException as error:
            _remove_quietly(temporary)
            if isinstance(error, FileExistsError):
                raise _exists(self.output) from None
            if isinstance(error, OSError):
                raise cannot_write(self.output, error) from None
            raise


def _exists(output):
    return TrackerError("cannot write", output, "it exists (--overwrite replaces it, --skip-existing passes over it)")


def _publish(temporary, target, replace):
    """Gives the finished temporary file the target's name. Without replace,
    a file that took the name during the analysis is not replaced either
    (FileExistsError): a hard link, or Windows' rename, fails where the name
    is taken."""
    if replace:
        os.replace(temporary, target)
    elif os.name == "nt":
        os.rename(temporary, target)
    else:
        try:
            os.link(temporary, target)
        except FileExistsError:
            raise
        except OSError:  # a file system without hard links (FAT): the name was free a moment ago
            if os.path.lexists(target):
                raise FileExistsError(errno.EEXIST, "exists", target) from None
            os.rename(temporary, target)
            return
        os.unlink(temporary)


def _temporary_tag(target):
    """Eight hex digits from target's name, carried by the names of its
    temporary files: a later run tells by them which stale ones are its own."""
    return f"{zlib.crc32(os.fsencode(os.path.basename(target))):08x}"


def _create_temporary(target, existing):
    """Creates a new, empty file beside target and returns its path and
    descriptor. Its name (.beats-TAG-RANDOM.tmp) is short whatever target's
    is, so that any name the file system allows can be written. A new result
    is readable as a plain new file would be (the process's umask applies); a
    replacement gets the mode and, where allowed, the owner of the file it
    replaces."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0)
    while True:
        name = f".beats-{_temporary_tag(target)}-{os.urandom(4).hex()}.tmp"
        temporary = os.path.join(os.path.dirname(target), name)
        try:
            descriptor = os.open(temporary, flags, 0o666)
            break
        except FileExistsError:
            continue
    if existing is not None and hasattr(os, "fchmod"):
        try:
            os.fchmod(descriptor, stat.S_IMODE(existing.st_mode))
            os.fchown(descriptor, existing.st_uid, existing.st_gid)
        except PermissionError:  # only root may give a file away
            pass
    return temporary, descriptor


def _write_in_place(output, text, work):
    """Writes text to a FIFO or device. A FIFO without a reader is waited
    for, as the shell would, but only while work.goes_on() holds."""
    flags = os.O_WRONLY | getattr(os, "O_BINARY", 0)
    nonblocking = getattr(os, "O_NONBLOCK", 0)
    while True:
        if not work.goes_on():
            raise Cancelled()
        try:
            descriptor = os.open(output, flags | nonblocking)
            break
        except OSError as error:
            if error.errno != errno.ENXIO:  # ENXIO: a FIFO with no reader yet
                raise cannot_write(output, error) from None
            time.sleep(WAIT_STEP_S)
    try:
        if nonblocking:
            os.set_blocking(descriptor, True)
        with os.fdopen(descriptor, "wb") as out:
            out.write(text.encode("ascii"))
    except OSError as error:
        raise cannot_write(output, error) from None


def remove_stale_temporaries(targets):
    """Removes the temporary files that earlier writers of these targets left
    behind when they were killed outright (SIGKILL, a lost cluster worker),
    reading each folder once however many targets it holds. A writer that
    still runs loses its temporary file, so its rename fails: two runs must
    not write the same results at once."""
    tags_by_folder = {}
    for target in targets:
        path = os.path.realpath(target)
        tags_by_folder.setdefault(os.path.dirname(path), set()).add(_temporary_tag(path))
    for folder, tags in tags_by_folder.items():
        try:
            with os.scandir(folder) as entries:
                names = [entry.name for entry in entries if entry.name.startswith(".beats-")]
        except OSError:
            continue  # a folder that cannot be read holds nothing we wrote
        for name in names:
            if _temporary_target_tag(name) in tags:
                _remove_quietly(os.path.join(folder, name))


def _temporary_target_tag(name):
    """The tag of the target a temporary file's name carries; None for any other name."""
    import re  # here: only a folder that holds such a file needs it
    match = re.fullmatch(TEMPORARY_NAME, name)
    return match.group(1) if match else None


def _remove_quietly(path):
    try:
        os.unlink(path)
    except OSError:
        pass


def write_standard_output(text):
    """Writes through the byte stream where there is one, so that the line
    ends stay "\n" on Windows too."""
    if sys.stdout is None:  # started with its standard output closed
        raise TrackerError("cannot write", "standard output", "it is closed")
    binary = getattr(sys.stdout, "buffer", None)
    try:
        if binary is None:
            sys.stdout.write(text)
        else:
            sys.stdout.flush()
            binary.write(text.encode("ascii"))
        sys.stdout.flush()
    except OSError as error:
        # Nothing more can reach it, not even the flush at exit.
        sys.stdout = open(os.devnull, "w")
        reason = "broken pipe" if isinstance(error, BrokenPipeError) else os_reason(error)
        raise TrackerError("cannot write", "standard output", reason) from None


def same_path(first, second):
    """Whether two destinations' paths (None: none) name one file, with the
    letter case ignored where the platform ignores it."""
    return first is not None and second is not None and os.path.normcase(first) == os.path.normcase(second)


def _same_file(first, second):
    try:
        return os.path.samefile(first, second)
    except OSError:  # one of them does not exist (yet)
        return False


