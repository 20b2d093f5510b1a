// Stand-in for the tftp server program in the launcher tests. It writes what it was started
// with to "$TFTP_STANDIN_LOG.args" (arguments, where standard input and output lead, descriptors
// beyond the standard three), then appends every byte read from standard input to "$TFTP_STANDIN_LOG"
// and exits when standard input ends.
#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string LinkOf(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, size_t(n)) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  const char* log = std::getenv("TFTP_STANDIN_LOG");
  if (log == nullptr) return 2;

  // Inherited descriptors are listed before this program opens any of its own.
  std::string extra;
  if (DIR* dir = opendir("/proc/self/fd")) {
    const int own = dirfd(dir);
    while (dirent* e = readdir(dir)) {
      const int fd = std::atoi(e->d_name);
      if (e->d_name[0] == '.' || fd <= 2 || fd == own) continue;
      extra += LinkOf("/proc/self/fd/" + std::to_string(fd)) + ";";
    }
    closedir(dir);
  }

  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(i > 1 ? " " : "") + argv[i];
  if (FILE* f = std::fopen((std::string(log) + ".args").c_str(), "w")) {
    std::fprintf(f, "args=%s\nstdin=%s\nstdout=%s\nextra=%s\n", args.c_str(),
                 LinkOf("/proc/self/fd/0").c_str(), LinkOf("/proc/self/fd/1").c_str(),
                 extra.c_str());
    std::fclose(f);
  }

  FILE* out = std::fopen(log, "ab");
  if (out == nullptr) return 3;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) break;
    std::fwrite(buffer, 1, size_t(n), out);
    std::fflush(out);
  }
  std::fclose(out);
  return 0;
}
