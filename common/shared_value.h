// A value that the termination handler shares with the main flow, read and
// written whole. Built on the compiler's atomic builtins rather than a C++
// library header, so the runtime stays linkable by a plain C driver.
#pragma once

template <typename T>
class SharedValue {
  static_assert(__atomic_always_lock_free(sizeof(T), 0),
                "a handler may only share lock-free values");

 public:
  T load() const {
    return __atomic_load_n(&value_, __ATOMIC_SEQ_CST);
  }
  void store(T value) {
    __atomic_store_n(&value_, value, __ATOMIC_SEQ_CST);
  }
  operator T() const {
    return load();
  }
  SharedValue& operator=(T value) {
    store(value);
    return *this;
  }

 private:
  T value_{};
};
