// Intrusive counted pointer for records that carry their own reference counter (the request
// context and the queued request records). handle_traits<T> says where a record's counter is
// and how the record is destroyed; records usually derive from CCountedRecord, which gives the
// counter the primary handle_traits expects.
//
// Contract: wrapping a record or copying a pointer adds one to the record's counter; the holder
// whose release takes the counter from 1 to 0 destroys the record (exactly once; increments and
// decrements are atomic). One pointer object is not assigned by one thread while another copies
// it; each thread works on its own copy.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

// The reference counter of a shared record: a heap cell created at 0 with the record and freed
// with it. A copied record starts its own counter at 0.
class CCountedRecord {
 public:
  CCountedRecord() : m_pRefCount(std::make_unique<std::atomic<std::int32_t>>(0)) {}
  CCountedRecord(const CCountedRecord&) : CCountedRecord() {}
  CCountedRecord& operator=(const CCountedRecord&) { return *this; }
  std::atomic<std::int32_t>* RefCounter() const { return m_pRefCount.get(); }

 protected:
  ~CCountedRecord() = default;

 private:
  std::unique_ptr<std::atomic<std::int32_t>> m_pRefCount;
};

// Where a record's counter is (null: the record is not counted) and how it is destroyed.
// Specialise for records that keep their counter elsewhere.
template <class T>
struct handle_traits {
  static std::atomic<std::int32_t>* Counter(T* record) { return record->RefCounter(); }
  static void Destroy(T* record) { delete record; }
};

template <class T, class Traits = handle_traits<T>>
class CSmartPtrCOM {
 public:
  CSmartPtrCOM() noexcept = default;
  CSmartPtrCOM(std::nullptr_t) noexcept {}
  // Takes a share of `record` (adds one to its counter).
  explicit CSmartPtrCOM(T* record) noexcept : m_record(record) { AddRef(); }
  CSmartPtrCOM(const CSmartPtrCOM& other) noexcept : m_record(other.m_record) { AddRef(); }
  CSmartPtrCOM(CSmartPtrCOM&& other) noexcept : m_record(std::exchange(other.m_record, nullptr)) {}
  ~CSmartPtrCOM() { Release(); }

  CSmartPtrCOM& operator=(const CSmartPtrCOM& other) noexcept {
    CSmartPtrCOM copy(other);  // taken before releasing ours: safe for self-assignment
    std::swap(m_record, copy.m_record);
    return *this;
  }
  CSmartPtrCOM& operator=(CSmartPtrCOM&& other) noexcept {
    CSmartPtrCOM taken(std::move(other));
    std::swap(m_record, taken.m_record);
    return *this;
  }

  // Drops this holder's share and leaves the pointer empty. Returns -1 for an empty pointer,
  // 0 when the record has no counter, otherwise the count before the drop: 1 means this holder
  // was the last and the record is gone.
  std::int32_t Release() noexcept {
    T* record = std::exchange(m_record, nullptr);
    if (record == nullptr) return -1;
    std::atomic<std::int32_t>* counter = Traits::Counter(record);
    if (counter == nullptr) return 0;
    std::int32_t before = counter->fetch_sub(1, std::memory_order_acq_rel);
    if (before == 1) Traits::Destroy(record);
    return before;
  }

  // Gives this holder's share to the caller as a plain pointer (to pass it where only a pointer
  // travels, e.g. a pool's port); the pointer is left empty and the count is unchanged. The share
  // must come back through Adopt exactly once.
  T* Detach() noexcept { return std::exchange(m_record, nullptr); }
  // Takes over a share the caller already holds (one that Detach gave out); the count is
  // unchanged.
  static CSmartPtrCOM Adopt(T* record) noexcept {
    CSmartPtrCOM adopted;
    adopted.m_record = record;
    return adopted;
  }

  T* Get() const noexcept { return m_record; }
  T* operator->() const noexcept { return m_record; }
  T& operator*() const noexcept { return *m_record; }
  explicit operator bool() const noexcept { return m_record != nullptr; }
  friend bool operator==(const CSmartPtrCOM& a, const CSmartPtrCOM& b) { return a.m_record == b.m_record; }

 private:
  void AddRef() noexcept {
    if (m_record == nullptr) return;
    if (std::atomic<std::int32_t>* counter = Traits::Counter(m_record))
      counter->fetch_add(1, std::memory_order_relaxed);
  }

  T* m_record = nullptr;
};
