// The stored settings of the stand-in modules: each operation keeps the
// values it was last given, by its name, for the tests to read back.
#ifndef QV_PLAYER_TESTING_SETTING_STORE_H_
#define QV_PLAYER_TESTING_SETTING_STORE_H_

#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class SettingStore {
 public:
  int Keep(const char* name, std::initializer_list<double> values, int result = 0) {
    std::lock_guard<std::mutex> l(mu_);
    values_[name] = std::vector<double>(values);
    return result;
  }
  std::vector<double> Get(const std::string& name) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = values_.find(name);
    return it == values_.end() ? std::vector<double>() : it->second;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    values_.clear();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<double>> values_;
};

// A pointer as a stored value (tests compare it with the one they passed).
inline double AsValue(const void* p) { return static_cast<double>(reinterpret_cast<uintptr_t>(p)); }
template <typename F>
double FnValue(F f) {
  return AsValue(reinterpret_cast<const void*>(f));
}

#endif  // QV_PLAYER_TESTING_SETTING_STORE_H_
