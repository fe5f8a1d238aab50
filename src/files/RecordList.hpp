#pragma once
// A list of cache records threaded through links inside the records, so that joining and
// leaving it is a few pointer writes and never allocates. Owns nothing; whoever keeps the list
// guards it.

#include "files/CachedFile.hpp"

#include <cstddef>

namespace portico::files {

template <RecordLinks CachedFile::*Links> class RecordList {
  public:
    bool Empty() const {
        return front_ == nullptr;
    }
    std::size_t Size() const {
        return size_;
    }
    CachedFile* Front() const {
        return front_;
    }
    bool Contains(const CachedFile& record) const {
        return (record.*Links).previous != nullptr || front_ == &record;
    }

    void PushBack(CachedFile& record) {
        RecordLinks& links = record.*Links;
        links.previous = back_;
        links.next = nullptr;
        if (back_ != nullptr) {
            (back_->*Links).next = &record;
        } else {
            front_ = &record;
        }
        back_ = &record;
        ++size_;
    }

    // The record must be in this list.
    void Remove(CachedFile& record) {
        RecordLinks& links = record.*Links;
        if (links.previous != nullptr) {
            (links.previous->*Links).next = links.next;
        } else {
            front_ = links.next;
        }
        if (links.next != nullptr) {
            (links.next->*Links).previous = links.previous;
        } else {
            back_ = links.previous;
        }
        links = RecordLinks{};
        --size_;
    }

  private:
    CachedFile* front_ = nullptr;
    CachedFile* back_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace portico::files
