#include "utils/program_utils.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "platform/klibc.h"
#include "utils/paths.h"

namespace KIVO::IPS::Utils {

int runSystemProgram(const char* program, const std::vector<std::string>& args) {
  const char* argv[4] = {nullptr, nullptr, nullptr, nullptr};
  for (size_t i = 0; i < args.size() && i < 4; ++i) {
    argv[i] = args[i].c_str();
  }
  const std::string path = resolvePath(program);
  return KLIBCExec(path.c_str(), argv[0], argv[1], argv[2], argv[3]);
}

int readSystemProgramOutput(const char* program, const std::vector<std::string>& args, std::string& output,
                            size_t limit) {
  output.clear();
  const char* argv[4] = {nullptr, nullptr, nullptr, nullptr};
  for (size_t i = 0; i < args.size() && i < 4; ++i) {
    argv[i] = args[i].c_str();
  }
  const std::string path = resolvePath(program);
  FILE* stream = KLIBCPopen(path.c_str(), "r", argv[0], argv[1], argv[2], argv[3], nullptr);
  if (stream == nullptr) {
    return -1;
  }
  char buffer[4096];
  size_t read = 0;
  while ((read = std::fread(buffer, 1, sizeof buffer, stream)) > 0) {
    if (output.size() < limit) {
      output.append(buffer, std::min(read, limit - output.size()));
    }
  }
  return KLIBCPclose(stream);
}

std::vector<std::string> outputWords(const std::string& output) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : output) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!word.empty()) {
        words.push_back(word);
        word.clear();
      }
      continue;
    }
    word.push_back(c);
  }
  if (!word.empty()) {
    words.push_back(word);
  }
  return words;
}

bool readProgramLines(FILE* stream, std::vector<std::string>& lines) {
  if (stream == nullptr) {
    return false;
  }
  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t length = 0;
  while ((length = ::getline(&buffer, &capacity, stream)) >= 0) {
    std::string line(buffer, static_cast<size_t>(length));
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
    }
    lines.push_back(std::move(line));
  }
  std::free(buffer);
  return KLIBCPclose(stream) == 0;
}

std::string outputFirstLine(const std::string& output) {
  const std::string line = output.substr(0, output.find('\n'));
  const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  size_t begin = 0;
  size_t end = line.size();
  while (begin < end && isSpace(line[begin])) {
    ++begin;
  }
  while (end > begin && isSpace(line[end - 1])) {
    --end;
  }
  return line.substr(begin, end - begin);
}

}  // namespace KIVO::IPS::Utils
