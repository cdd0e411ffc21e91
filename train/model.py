"""The beat network: a small convolutional front over (time, frequency), then
residual dilated convolutions over time with about 20 s of context each way.

Layer order and shapes are what export.py writes and the core reads.
"""

from pathlib import Path

import numpy as np
import torch
from torch import nn

BANDS = 81
FRONT_CHANNELS = 16
CHANNELS = 32
KERNEL = 5
DILATIONS = [2 ** i for i in range(10)]
POOL = 3
OUTPUTS = 2  # the beat logit, the downbeat logit


class BeatNet(nn.Module):
    def __init__(self, dropout=0.1):
        super().__init__()
        self.conv1 = nn.Conv2d(2, FRONT_CHANNELS, 3, padding=1)
        self.conv2 = nn.Conv2d(FRONT_CHANNELS, FRONT_CHANNELS, 3, padding=1)
        self.conv3 = nn.Conv2d(FRONT_CHANNELS, CHANNELS, (1, BANDS // POOL // POOL))
        self.blocks = nn.ModuleList(
            nn.Conv1d(CHANNELS, CHANNELS, KERNEL, dilation=d, padding=d * (KERNEL // 2)) for d in DILATIONS)
        self.out = nn.Conv1d(CHANNELS, OUTPUTS, 1)
        self.dropout = nn.Dropout(dropout)
        self.act = nn.ELU()
        self.pool = nn.MaxPool2d((1, POOL))

    def forward(self, x):
        """x: (batch, 2, frames, BANDS) -> logits (batch, OUTPUTS, frames): beats, downbeats."""
        x = self.pool(self.act(self.conv1(x)))
        x = self.pool(self.act(self.conv2(x)))
        x = self.act(self.conv3(x)).squeeze(3)
        for block in self.blocks:
            x = x + self.dropout(self.act(block(x)))
        return self.out(x)

    def layers(self):
        """Every weight and bias, in the order the core reads them."""
        convs = [self.conv1, self.conv2, self.conv3, *self.blocks, self.out]
        for conv in convs:
            yield conv.weight
            yield conv.bias


CORE_MAGIC = b"BEATNET2"  # the core's weights file: two outputs, then float32 weights in layers() order


def write_core_weights(net, path):
    """The weights in the core's format; returns how many there are."""
    values = np.concatenate([p.detach().numpy().astype("<f4").ravel() for p in net.layers()])
    Path(path).write_bytes(CORE_MAGIC + values.tobytes())
    return len(values)


def read_core_weights(net, path):
    """net with the weights of a file in the core's format (write_core_weights')."""
    data = Path(path).read_bytes()
    if data[:len(CORE_MAGIC)] != CORE_MAGIC:
        raise ValueError(f"{path}: not a two-output beat network")
    values = np.frombuffer(data, "<f4", offset=len(CORE_MAGIC))
    offset = 0
    with torch.no_grad():
        for parameter in net.layers():
            parameter.copy_(torch.from_numpy(values[offset:offset + parameter.numel()].copy()).view_as(parameter))
            offset += parameter.numel()
    if offset != len(values):
        raise ValueError(f"{path}: {len(values)} weights, the network has {offset}")
    return net
