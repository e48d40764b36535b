#ifndef KIVOZEB_UTILS_PROGRAM_UTILS_H
#define KIVOZEB_UTILS_PROGRAM_UTILS_H

#include <cstddef>
#include <string>
#include <vector>

namespace KIVO::IPS::Utils {

/// Runs the system program at the fixed path `program` (resolved with
/// resolvePath()) with `args`, no shell, and waits for it. What it prints,
/// on its standard output and its standard error alike, goes to the package
/// log at debug level, one log line per printed line after the program's
/// name, and never to the terminal of the process that runs the library;
/// its standard input is empty. Returns its exit status; below 0 when it
/// did not start or did not exit normally.
int runSystemProgram(const char* program, const std::vector<std::string>& args);

/// Runs the system program at the fixed path `program` (resolved with
/// resolvePath()) with `args`, no shell, and collects its standard output
/// into `output` (replaced): the first `limit` bytes are kept, the rest is
/// read and dropped so that the program never waits on a full pipe. What it
/// prints on its standard error goes to the package log as with
/// runSystemProgram(); its standard input is empty. Returns its exit
/// status; below 0 when it did not start (`output` empty) or did not exit
/// normally.
int readSystemProgramOutput(const char* program, const std::vector<std::string>& args, std::string& output,
                            size_t limit = 65536);

/// runSystemProgram() with `input` as the program's standard input, written
/// to it while it runs (no file holds it). A program that exits or closes
/// its input before reading all of it gets no more; its exit status says
/// whether that was a failure.
int runSystemProgramWithInput(const char* program, const std::vector<std::string>& args, const std::string& input);

/// The words of a program's output: the pieces between runs of white space
/// (blanks, tabs, line ends), none empty.
std::vector<std::string> outputWords(const std::string& output);
/// The first line of a program's output without the white space around it.
std::string outputFirstLine(const std::string& output);

}  // namespace KIVO::IPS::Utils

#endif
