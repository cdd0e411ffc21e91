// options.h: the options of a tracker (beat_core.h): the defaults, and why
// a value is refused.
#ifndef BEATCORE_OPTIONS_H
#define BEATCORE_OPTIONS_H

#include <span>
#include <string>

#include "beat_core.h"

namespace beatcore {

/// The options of beat_core.h's defaults.
beatcore_options defaultOptions();

/// Why a tracker cannot track with these options, naming the option and its
/// value ("min_bpm 300 must be below max_bpm 215"); "" if it can.
std::string optionsProblem(const beatcore_options &options);

/// A value as a reason names it: the shortest text that reads back the same
/// ("300", "0.5", "nan"), alike on every platform (printf's differ).
std::string valueText(double value);

/// The bar lengths the options consider (beats_per_bar_count checked).
std::span<const unsigned> barLengths(const beatcore_options &options);

}  // namespace beatcore

#endif
