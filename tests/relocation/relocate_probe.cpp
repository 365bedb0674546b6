// SPDX-License-Identifier: Apache-2.0
// One relocation in a process of its own, for the tests that make its system calls fail from
// outside: relocate_probe SOURCE DEST_DIR FILE_NAME.
#include <perch/live/start.hpp>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  live::start::relocate_log_file(argv[1], argv[2], argv[3]);
  return 0;
}
