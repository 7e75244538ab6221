#include "offline/Progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "offline/Output.h"

namespace purgant::offline {

Progress::Progress(std::FILE* err, bool enabled, std::function<std::string(const std::u16string&)> folderOf,
                   Clock clock)
    : err_(err),
      enabled_(enabled),
      folderOf_(std::move(folderOf)),
      clock_(std::move(clock)),
      started_(clock_()),
      lastDraw_(started_) {}

void Progress::setStatus(const char16_t* text, int) {
  if (!enabled_ || !statistics_ || !text || !*text) return;
  const auto now = clock_();
  if (redraws_ > 0 && now - lastDraw_ < kRedrawInterval) return;
  lastDraw_ = now;
  const double seconds = std::chrono::duration<double>(now - started_).count();
  const double megabytes = statistics_->fileKilobytes / 1024.0;
  char counters[96];
  std::snprintf(counters, sizeof counters, "%d files, %.0f MB, %.0f MB/s, ", statistics_->files, megabytes,
                seconds > 0 ? megabytes / seconds : 0.0);
  // The folder's name is the volume's: printed escaped, it cannot end the line or move the
  // cursor.
  std::string line = counters + printableName(folderOf_(text));
  winsize size{};
  const std::size_t width =
      ::ioctl(::fileno(err_), TIOCGWINSZ, &size) == 0 && size.ws_col > 10 ? size.ws_col - 1u : 79u;
  // The start of a long folder is cut, so that its last names stay in view.
  const std::size_t keep = std::string(counters).size();
  if (line.size() > width && width > keep + 3) {
    line = line.substr(0, keep) + "..." + line.substr(line.size() - (width - keep - 3));
  }
  std::fprintf(err_, "\r\033[K%s", line.c_str());
  std::fflush(err_);
  drawn_ = true;
  ++redraws_;
}

void Progress::clear() {
  if (!enabled_ || !drawn_) return;
  std::fprintf(err_, "\r\033[K");
  std::fflush(err_);
  drawn_ = false;
}

}  // namespace purgant::offline
