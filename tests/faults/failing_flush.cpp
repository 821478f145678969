// Loaded into quorrin with LD_PRELOAD by fault_tests.sh: every flush of a file to the
// disk fails as a failing disk makes it fail, so the tests can see what a run does
// when its result cannot be made durable.
#include <cerrno>

extern "C" int fsync(int) {
  errno = EIO;
  return -1;
}

extern "C" int fdatasync(int) {
  errno = EIO;
  return -1;
}
