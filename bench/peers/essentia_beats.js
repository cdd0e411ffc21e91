// Reads mono 44.1 kHz float32 little-endian samples from standard input and
// prints the beat times (seconds, one a line) found by one of Essentia's beat
// trackers, run through the essentia.js WebAssembly build.
// Usage: node essentia_beats.js multifeature|degara < samples.f32
"use strict";

const fs = require("fs");
const { EssentiaWASM, Essentia } = require("essentia.js");

const ALGORITHMS = {
  multifeature: "BeatTrackerMultiFeature",
  degara: "BeatTrackerDegara",
};

function main() {
  const name = ALGORITHMS[process.argv[2]];
  if (!name) {
    process.stderr.write("essentia_beats.js: error: algorithm must be one of: " +
      Object.keys(ALGORITHMS).join(", ") + "\n");
    return 2;
  }
  const bytes = fs.readFileSync(0);
  const samples = new Float32Array(bytes.buffer, bytes.byteOffset,
    Math.floor(bytes.length / Float32Array.BYTES_PER_ELEMENT));
  const essentia = new Essentia(EssentiaWASM);
  const signal = essentia.arrayToVector(samples);
  const result = essentia[name](signal);
  const ticks = essentia.vectorToArray(result.ticks);
  process.stdout.write(Array.from(ticks, (t) => t.toFixed(6) + "\n").join(""));
  return 0;
}

process.exitCode = main();
