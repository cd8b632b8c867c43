#ifndef ZOLM_OBJECT_CREATOR_T_H
#define ZOLM_OBJECT_CREATOR_T_H

#include <new>
#include <string>
#include <vector>

// A factory service that the host loads from a module and asks for new
// objects of type T (for instance one streaming parser per document). The
// host calls init with the service's configured arguments once, create and
// destroy any number of times, and fini before unloading.
template <class T>
class Object_Creator_T
{
public:
  typedef T object_type;

  Object_Creator_T() : args_(nullptr), initialized_(false) {}
  virtual ~Object_Creator_T() { fini(); }

  Object_Creator_T(const Object_Creator_T &) = delete;
  Object_Creator_T &operator=(const Object_Creator_T &) = delete;

  // Keeps a copy of the arguments; 0, or -1 when they cannot be kept.
  virtual int init(int argc, char **argv)
  {
    fini();
    args_ = new (std::nothrow) std::vector<std::string>();
    if (args_ == nullptr)
      return -1;
    for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i)
      args_->push_back(argv[i]);
    initialized_ = true;
    return 0;
  }

  virtual int fini()
  {
    delete args_;
    args_ = nullptr;
    initialized_ = false;
    return 0;
  }

  virtual T *create() = 0;
  virtual void destroy(T *object) = 0;

  bool initialized() const { return initialized_; }
  // The arguments of the last init.
  const std::vector<std::string> *args() const { return args_; }

private:
  std::vector<std::string> *args_;
  bool initialized_;
};

#endif
