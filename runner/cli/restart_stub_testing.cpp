// Stands in for a newly installed runner in the restart test: writes its arguments, its open
// descriptors and whether it leads its own process group to the file named by
// LK_RESTART_STUB_OUT, one item a line.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* out_path = std::getenv("LK_RESTART_STUB_OUT");
  if (!out_path) return 1;
  std::string text;
  for (int i = 1; i < argc; ++i) text += std::string("arg ") + argv[i] + "\n";
  DIR* d = ::opendir("/proc/self/fd");
  const int own = d ? ::dirfd(d) : -1;
  while (d) {
    dirent* e = ::readdir(d);
    if (!e) break;
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
    text += std::string("fd ") + e->d_name + "\n";
  }
  if (d) ::closedir(d);
  text += ::getpgrp() == ::getpid() ? "own group\n" : "shared group\n";
  const std::string tmp = std::string(out_path) + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return 1;
  std::fputs(text.c_str(), f);
  std::fclose(f);
  std::rename(tmp.c_str(), out_path);
  return 0;
}
