#ifndef KIVOZEB_RULESET_BOUNDED_LINES_H
#define KIVOZEB_RULESET_BOUNDED_LINES_H

#include <cstddef>
#include <functional>
#include <string>

namespace KIVO::IPS::Utils {

/// Assembles the lines of a text handed over in pieces and gives each line
/// that is at most `longest` bytes long (line end removed; with `dropCr`, a
/// CR before the LF too, as the engine reads a line written on Windows) to
/// `visit`. A longer line is never held: past its bound it is only read
/// through to its end, so that a text of huge lines costs its reading and no
/// more; it is counted instead. A last line without a line end counts; a
/// text ending in "\n" has no empty last line. When `visit` answers false,
/// the rest of the text is passed over.
class BoundedLines {
 public:
  using Visit = std::function<bool(const std::string& line)>;
  BoundedLines(size_t longest, bool dropCr, Visit visit);

  void feed(const char* data, size_t size);
  /// Hands over the last line when the text does not end with a line end.
  void finish();

  bool stopped() const { return stopped_; }
  /// The lines passed over on their length (until `visit` stopped the read).
  size_t tooLong() const { return tooLong_; }

 private:
  void finishLine();

  size_t longest_;
  bool dropCr_;
  Visit visit_;
  std::string line_;
  bool skipping_ = false;  // the line is longer than the bound
  bool started_ = false;   // a line has begun since the last line end
  bool stopped_ = false;
  size_t tooLong_ = 0;
};

/// Reads the open file `fd` to its end (or until `lines` is stopped) in
/// pieces of 256 KiB and feeds it to `lines`. False on a read error.
bool readBoundedLines(int fd, BoundedLines& lines);

}  // namespace KIVO::IPS::Utils

#endif
