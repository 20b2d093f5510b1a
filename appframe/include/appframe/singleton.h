// Process-wide instance pointers: the most recently constructed object of T, cleared when that
// object goes.
#pragma once

template <class T>
class CSingleton {
 public:
  // Cast only here: during construction the object is not a T yet.
  static T* Instance() { return static_cast<T*>(s_instance); }

 protected:
  CSingleton() { s_instance = this; }
  ~CSingleton() {
    if (s_instance == this) s_instance = nullptr;
  }
  CSingleton(const CSingleton&) = delete;
  CSingleton& operator=(const CSingleton&) = delete;

 private:
  static inline CSingleton* s_instance = nullptr;
};

namespace AutoUIFactory {
template <class T>
using Singleton = CSingleton<T>;
}  // namespace AutoUIFactory
