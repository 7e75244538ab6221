/*
 * Writes the report to a temporary file, has the Python validator check it through a shell
 * command, and turns the exit status and captured output into the returned text.
 */
#include "support/ReportSchema.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace purgant::testing {

std::string schemaProblems(const std::string& reportText) {
  char path[] = "/tmp/purgant-report-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return "cannot create a temporary file";
  ::close(fd);
  // The stream is a temporary object, so the text is flushed and closed when this statement ends,
  // before the validator opens the file.
  std::ofstream(path, std::ios::binary) << reportText;
  const std::string command =
      std::string("/usr/bin/python3 -m jsonschema -i ") + path + " " + PURGANT_REPORT_SCHEMA + " 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    std::remove(path);
    return "cannot run the validator";
  }
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  const int status = ::pclose(pipe);
  std::remove(path);
  if (status == 0) return {};
  return output.empty() ? "the validator failed without a word" : output;
}

}  // namespace purgant::testing
