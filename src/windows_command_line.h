#pragma once
// Building a Windows command line from an argument vector. Portable code
// with no system calls, so that it is built and tested on every platform.

#include <span>
#include <string>

/// Joins `arguments` into one command line that the Microsoft C runtime and
/// CommandLineToArgvW both split back into exactly `arguments`, element for
/// element. arguments[0] is the program name: it is always quoted and taken
/// literally, as both parsers read the program name (a Windows file name
/// holds no double quote). Text is UTF-16 and passes through untouched.
std::u16string windowsCommandLine(std::span<const std::u16string> arguments);
