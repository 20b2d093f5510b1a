// Process-wide instance pointers: the most recently constructed object of T, cleared when that
// object goes.
#pragma once

template <class T>
class CSingleton {
 public:
  static T* Instance() { return s_instance; }

 protected:
  CSingleton() { s_instance = static_cast<T*>(this); }
  ~CSingleton() {
    if (s_instance == static_cast<T*>(this)) s_instance = nullptr;
  }
  CSingleton(const CSingleton&) = delete;
  CSingleton& operator=(const CSingleton&) = delete;

 private:
  static inline T* s_instance = nullptr;
};

namespace AutoUIFactory {
template <class T>
using Singleton = CSingleton<T>;
}  // namespace AutoUIFactory
