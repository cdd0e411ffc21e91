"""The errors a user can cause or fix, and the wording of a system error."""

import errno


class TrackerError(Exception):
    """A failure the user can cause or fix, shown as one line:
    "<action> '<subject>': <reason>", for example
    "cannot read 'song.mp3': not a known audio format"."""

    def __init__(self, action, subject, reason):
        super().__init__(f"{action} '{subject}': {reason}")
        self.subject = subject


class FolderError(TrackerError):
    """A folder given to batch that yields no file to analyse."""


class Cancelled(Exception):
    """An analysis or a write abandoned because a stop was asked for."""


def os_reason(error):
    """An OSError's reason in words that fit an output path."""
    reasons = {
        errno.ENOENT: "the folder does not exist",
        errno.ENOTDIR: "a part of the folder path is not a folder",
        errno.EACCES: "permission denied",
        errno.EPERM: "permission denied",
        errno.EISDIR: "is a directory",
        errno.EROFS: "read-only file system",
        errno.ENOSPC: "no space left on the device",
        errno.ENAMETOOLONG: "file name too long",
        errno.ELOOP: "too many levels of symbolic links",
    }
    text = error.strerror or str(error)
    return reasons.get(error.errno, text[:1].lower() + text[1:])


def cannot_write(output, error):
    return TrackerError("cannot write", output, os_reason(error))
