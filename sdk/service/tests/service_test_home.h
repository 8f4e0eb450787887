// Points the application home at a fresh folder before any test runs, so the keychain and the
// log files of the tests never touch another home.
#ifndef QV_SDK_SERVICE_TESTS_SERVICE_TEST_HOME_H_
#define QV_SDK_SERVICE_TESTS_SERVICE_TEST_HOME_H_

#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace service_test {

inline const std::string& TestHome() {
  static const std::string home = [] {
    char tmpl[] = "/tmp/qv_service_test_XXXXXX";
    const char* dir = mkdtemp(tmpl);
    std::string h = dir != nullptr ? dir : "/tmp";
    setenv("QV_HOME", h.c_str(), 1);
    // The folder was made for this run alone; its name outlives the string at exit.
    static char path[64];
    snprintf(path, sizeof path, "%s", h.c_str());
    if (dir != nullptr)
      atexit([] { (void)!system((std::string("rm -rf '") + path + "'").c_str()); });
    return h;
  }();
  return home;
}

}  // namespace service_test

#endif  // QV_SDK_SERVICE_TESTS_SERVICE_TEST_HOME_H_
