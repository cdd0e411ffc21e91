#!/usr/bin/python3
"""Averages trained beat networks weight by weight.

    /usr/bin/python3 train/average.py OUT.pt MODEL [MODEL ...]

Each MODEL is a train.py model (.pt) or a weights file in the core's format
(.weights). The networks must share one starting point (a fine-tune and
what it started from, or one run's reports), so that their weights lie
close enough for the mean to be a network too.
"""

import argparse

import torch

import model


def load(path):
    net = model.BeatNet()
    if path.endswith(".weights"):
        return model.read_core_weights(net, path).state_dict()
    net.load_state_dict(torch.load(path))
    return net.state_dict()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out")
    parser.add_argument("models", nargs="+")
    args = parser.parse_args()
    states = [load(path) for path in args.models]
    mean = {name: sum(state[name] for state in states) / len(states) for name in states[0]}
    torch.save(mean, args.out)
    print(f"{args.out}: the mean of {len(states)} networks")


if __name__ == "__main__":
    main()
