"""A batch: the inputs taken from folders, the results' names, shards,
existing results skipped or replaced, and the run, on local threads or on a
cluster."""

import collections
import itertools
import os
import sys
from pathlib import Path
from typing import NamedTuple

from .binding import beatcore
from .destination import remove_stale_temporaries
from .errors import FolderError, TrackerError, os_reason
from .jobs import STANDARD_INPUT, Job
from .report import Manifest, Progress, failure_record, finished_record, report_error, say, skipped_record
from .workers import run_jobs

# What a folder given to batch holds that counts as audio: what the core reads.
AUDIO_EXTENSIONS = (".wav", ".wave", ".flac", ".ogg", ".oga", ".opus", ".mp3", ".aif", ".aiff", ".aifc",
                    ".caf", ".au", ".snd", ".w64", ".rf64", ".m4a", ".aac", ".wma", ".mka", ".ac3", ".ape",
                    ".wv")
# Containers that may hold video as well as sound: taken from a folder only
# when the core finds an audio stream in them.
VIDEO_EXTENSIONS = (".mp4", ".m4v", ".mov", ".mkv", ".webm")

NOT_AUDIO = "not audio (by their name)"
VIDEO_WITHOUT_SOUND = "without an audio stream"


class FolderContents(NamedTuple):
    audio: list  # paths, in name order
    passed_over: collections.Counter  # why -> how many files
    subfolders_left_out: bool  # (not recursive) it has subfolders


def audio_files_in(folder, recursive):
    """The audio files in folder (and its subfolders when recursive), by
    their extension, and the videos among them that hold sound, in name
    order; hidden files and folders are passed over unseen (among them the
    "._" shadow files some systems leave beside each file)."""
    found, passed_over, subfolders = [], collections.Counter(), False
    for parent, folders, files in os.walk(folder):
        visible = sorted(name for name in folders if not name.startswith("."))
        subfolders = subfolders or (bool(visible) and not recursive)
        folders[:] = visible if recursive else []
        for name in sorted(files):
            extension = os.path.splitext(name)[1].lower()
            path = os.path.join(parent, name)
            if name.startswith("."):
                continue
            if extension in AUDIO_EXTENSIONS or (extension in VIDEO_EXTENSIONS and beatcore.holds_audio(path)):
                found.append(path)
            else:
                passed_over[VIDEO_WITHOUT_SOUND if extension in VIDEO_EXTENSIONS else NOT_AUDIO] += 1
    return FolderContents(found, passed_over, subfolders)


class BatchInput(NamedTuple):
    audio: str
    result_folder: str  # where its result goes


def batch_inputs(paths, out_folder, recursive):
    """Each audio file to analyse, with the folder its result goes to: beside
    it, or under out_folder, in the same subfolders as below a folder given
    as input. Returns them, the errors of folders holding no audio, and how
    many files the folders held that are not audio, by why."""
    inputs, errors, passed_over = [], [], collections.Counter()
    for path in paths:
        if not os.path.isdir(path):
            folder = os.path.dirname(path) if out_folder is None else out_folder
            inputs.append(BatchInput(path, folder))
            continue
        contents = audio_files_in(path, recursive)
        found = contents.audio
        passed_over.update(contents.passed_over)
        if not found:
            hint = " (-r looks in its subfolders too)" if contents.subfolders_left_out else ""
            errors.append(FolderError("cannot read", path, f"the folder holds no audio files{hint}"))
        for audio in found:
            below = os.path.relpath(os.path.dirname(audio), path)
            folder = os.path.dirname(audio) if out_folder is None else os.path.join(out_folder, below)
            inputs.append(BatchInput(audio, folder))
    return inputs, errors, passed_over


def result_name(audio, extension, keep_audio_extension):
    """<name><extension>, or <name>.<audio extension><extension> (song.mp3.beats)."""
    name = os.path.basename(audio)
    return (name if keep_audio_extension else os.path.splitext(name)[0]) + extension


def _path_key(path):
    """Paths that name one file on this system give the same key."""
    return os.path.normcase(os.path.abspath(path))


def batch_jobs(inputs, output_format, bars=False, overwrite=False):
    """For each input, in order, its Job, or the error that stops it: another
    input already writes its result (a file named twice, or two alike in
    different folders, written into one). Inputs that differ only by their
    extension (song.mp3 and song.flac, bound for one folder) keep it in their
    results' names (song.mp3.beats, song.flac.beats), so that neither hides
    the other."""
    extensions = {}
    for audio, folder in inputs:
        stem, extension = os.path.splitext(os.path.basename(audio))
        extensions.setdefault(_path_key(os.path.join(folder, stem)), set()).add(extension)
    entries, claimed = [], {}
    for audio, folder in inputs:
        stem = os.path.splitext(os.path.basename(audio))[0]
        shared = len(extensions[_path_key(os.path.join(folder, stem))]) > 1
        output = str(Path(folder) / result_name(audio, output_format.extension, shared))
        key = _path_key(output)
        if key in claimed:
            entries.append(TrackerError("cannot write the result of", audio,
                                        f"'{output}' is already that of '{claimed[key]}'"))
        else:
            claimed[key] = audio
            entries.append(Job(audio, output, output_format, bars=bars, overwrite=overwrite))
    return entries


def make_folders(output, jobs):
    """Creates -o DIR when missing, and the subfolders the results go to."""
    for folder in [output] + sorted({os.path.dirname(job.output) for job in jobs}):
        try:
            os.makedirs(folder, exist_ok=True)
        except FileExistsError:
            raise TrackerError("cannot write into", folder, "is not a folder") from None
        except OSError as error:
            raise TrackerError("cannot create the folder", folder, os_reason(error)) from None


def _for_a_worker(entry):
    """A cluster's worker reads files only: not this process's standard input."""
    if isinstance(entry, Job) and entry.audio == STANDARD_INPUT:
        return TrackerError("cannot read", entry.audio, "standard input does not reach a cluster's workers")
    return entry


class Shard(NamedTuple):
    """--shard I/N: of the batch's entries, numbered from 0 in the order it
    lists them, this run takes those whose number leaves I when divided by N."""
    index: int
    count: int

    def select(self, entries):
        return entries[self.index::self.count]


def run_batch(options, stop, tracker):
    """Analyses every input, with tracker and more like it (on a cluster,
    with its options); returns whether anything failed."""
    if options.output is not None and os.path.exists(options.output) and not os.path.isdir(options.output):
        raise TrackerError("cannot write into", options.output, "is not a folder")
    cluster = None
    if options.scheduler is not None:
        from .cluster import Cluster  # only here: Dask is needed for nothing else
        cluster = Cluster(options.scheduler)
    try:
        return _run_batch(options, stop, tracker, cluster)
    finally:
        if cluster is not None:
            cluster.close()


def _run_batch(options, stop, tracker, cluster):
    inputs, failures, passed_over = batch_inputs(options.audio, options.output, options.recursive)
    entries = failures + batch_jobs(inputs, options.output_format, options.tracker.bars, options.overwrite)
    if options.shard is not None:
        entries = options.shard.select(entries)
    if cluster is not None:
        entries = [_for_a_worker(entry) for entry in entries]
    jobs = [entry for entry in entries if isinstance(entry, Job)]
    if options.output is not None:
        make_folders(options.output, jobs)
    manifest = None if options.manifest is None else Manifest(options.manifest)
    files = sum(not isinstance(entry, FolderError) for entry in entries)
    progress = Progress(files, sys.stderr.isatty(), passed_over)

    def add(record, of_a_file=True):
        progress.add(record, of_a_file)
        if manifest is not None:
            manifest.add(record)

    def on_finished(job, outcome, seconds):
        add(finished_record(job, outcome, seconds))
    try:
        for entry in entries:
            if isinstance(entry, TrackerError):
                add(failure_record(entry.subject, None, entry), not isinstance(entry, FolderError))
        exists = [options.skip_existing and os.path.lexists(job.output) for job in jobs]
        for job in itertools.compress(jobs, exists):
            add(skipped_record(job))
        jobs = [job for job, skip in zip(jobs, exists) if not skip]
        remove_stale_temporaries(job.output for job in jobs)
        if cluster is None:
            run_jobs(jobs, options.jobs, tracker, on_finished, stop)
        else:
            cluster.run(jobs, tracker.options, add, stop)
    finally:
        progress.end()
        if manifest is not None:
            manifest.close()
    if stop.requested:
        return True  # the stop is told instead of a summary
    if manifest is not None and manifest.error is not None:
        report_error(manifest.error)
    say(progress.summary())
    return progress.failed or (manifest is not None and manifest.error is not None)
