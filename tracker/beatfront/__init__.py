"""The command-line front of the beat tracker, one module per job:

    cli          the command line, one frozen Options, main
    single       one file: its job, the run, the tempo line
    batch        many files: inputs from folders, result names, shards, the run
    jobs         one file's work: analyse, write the result and the click track
    formats      the output formats, and which existing files are ours
    destination  where a result goes: a file replaced whole, a FIFO, standard output
    workers      jobs on local threads
    cluster      jobs on a Dask cluster (imported only with --scheduler)
    report       error lines, progress, summary, manifest, the exit status
    stopping     stop signals, and ending with the launcher
    binding      reaching the tracker core through beatcore.py
    errors       the errors a user can cause, and how a system error reads

Standard library only; beatcore.py and the core library sit beside this
package, in the folder of DBNBeatTracker.py.
"""

PROG = "DBNBeatTracker.py"  # the name the front runs under, in its messages
VERSION = "0.1.0"  # the project's, as the core's (beatcore.version()) is
