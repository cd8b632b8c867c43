/*
 * Walks a directory through a reader held in a shared handle. The constructor opens the directory
 * and reads the first entry ahead, and each increment reads the next one into the same slot until
 * a read fails. iterate_directory pairs such an iterator with a default-constructed one, whose
 * null handle marks the end.
 */
#ifndef ZOLM_DIRECTORY_ITERATOR_H
#define ZOLM_DIRECTORY_ITERATOR_H

// A forward iterator over a directory's entries ("." and ".." left out):
//   for (const Directory_Entry &e : iterate_directory("/some/dir")) ...
// A directory that cannot be opened or read gives the end iterator. Copies
// share one reader, so advancing one copy advances all.

#include "ace_ext/directory_reader.h"

#include <boost/range/iterator_range.hpp>

#include <cstddef>
#include <iterator>
#include <memory>

template <typename TChar>
class Directory_Iterator_T
{
public:
  typedef std::forward_iterator_tag iterator_category;
  typedef Directory_Entry_T<TChar> value_type;
  typedef std::ptrdiff_t difference_type;
  typedef const value_type *pointer;
  typedef const value_type &reference;

  // The end iterator.
  Directory_Iterator_T() {}

  explicit Directory_Iterator_T(const TChar *directory, bool dereference = false,
                                reparse_types_t types = 0)
  {
    if (directory == nullptr || *directory == TChar(0))
      return;
    std::shared_ptr<handle_t> handle = std::make_shared<handle_t>();
    if (!handle->reader_.open(directory, nullptr, dereference, types))
      return;
    if (!handle->reader_.read(handle->val_))
    {
      // A false read means an error or no entries; an error leaves handle_ null, an empty
      // directory keeps a finished handle.
      if (handle->reader_.last_error() != 0)
        return;
      handle->done_ = true;
    }
    handle_ = handle;
  }

  Directory_Iterator_T &operator++()
  {
    // A read error here ends the walk just as the last entry does, and the reader is not called
    // again.
    if (handle_ && !handle_->done_ && !handle_->reader_.read(handle_->val_))
      handle_->done_ = true;
    return *this;
  }

  // Needs a non-null handle; the next increment of any copy overwrites the entry referred to, so
  // copy what must outlive it.
  reference operator*() const { return handle_->val_; }
  pointer operator->() const { return &handle_->val_; }

  // An iterator whose reader is exhausted equals the end iterator.
  bool operator==(const Directory_Iterator_T &other) const
  {
    if (handle_ == other.handle_)
      return true;
    if (handle_ && other.handle_)
      return handle_->done_ && other.handle_->done_;
    // Exactly one handle is null here, so the iterators are equal only if the other has finished.
    return handle_ ? handle_->done_ : other.handle_->done_;
  }

  bool operator!=(const Directory_Iterator_T &other) const { return !(*this == other); }

private:
  struct handle_t
  {
    Directory_Entry_T<TChar> val_;
    Directory_Reader reader_;
    bool done_ = false;
  };

  std::shared_ptr<handle_t> handle_;
};

typedef Directory_Iterator_T<char> Directory_Iterator;

template <typename TChar>
boost::iterator_range<Directory_Iterator_T<TChar>> iterate_directory(
    const Directory_Iterator_T<TChar> &first)
{
  return boost::iterator_range<Directory_Iterator_T<TChar>>(first, Directory_Iterator_T<TChar>());
}

template <typename TChar, typename... Args>
boost::iterator_range<Directory_Iterator_T<TChar>> iterate_directory(const TChar *directory,
                                                                     Args &&...args)
{
  return iterate_directory(Directory_Iterator_T<TChar>(directory, std::forward<Args>(args)...));
}

#endif
