// An iterable into a fixed array of the instance, never past its end.

#ifndef VK_GLUE_ELEMENTS_HPP
#define VK_GLUE_ELEMENTS_HPP

#include "glue/python.hpp"
#include "glue/ref.hpp"
#include <cstring>

namespace vk {

// Where a call stores the elements of an iterable: an array of `capacity`
// elements of the instance, filled by the operation `operation` with `what`.
struct Room {
    const char* operation;  // "compute", as in the messages
    const char* what;       // "measurements"
    Py_ssize_t capacity;
};

// More elements than the room holds: an exact list or tuple says how many
// (before anything of it is read), any other iterable is refused when the
// first surplus element arrives.
inline void raise_surplus(const Room& room, Py_ssize_t given) {
    if (given >= 0) {
        PyErr_Format(PyExc_ValueError, "%.200s() takes at most %zd %s (%zd given)",
                     room.operation, room.capacity, room.what, given);
    } else {
        PyErr_Format(PyExc_ValueError, "%.200s() takes at most %zd %s (more given)",
                     room.operation, room.capacity, room.what);
    }
}

// The storage of one call: the elements read so far, copied into the instance
// only when the input has ended.  The first kInline elements live on the
// stack, which covers every count the solvers take; beyond them it grows on
// the heap.
template <typename T>
class Staging {
public:
    static constexpr Py_ssize_t kInline = 256;

    Staging() = default;
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    ~Staging() { PyMem_Free(heap_); }

    // Room for element i; false with MemoryError when the heap refuses.
    bool reserve(Py_ssize_t i) {
        if (i < size_) {
            return true;
        }
        Py_ssize_t size = size_ * 2;
        while (size <= i) {
            size *= 2;
        }
        if (static_cast<size_t>(size) > PY_SSIZE_T_MAX / sizeof(T)) {
            PyErr_NoMemory();
            return false;
        }
        T* grown = static_cast<T*>(PyMem_Malloc(static_cast<size_t>(size) * sizeof(T)));
        if (grown == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        std::memcpy(grown, data(), static_cast<size_t>(size_) * sizeof(T));
        PyMem_Free(heap_);
        heap_ = grown;
        size_ = size;
        return true;
    }
    T* data() { return heap_ != nullptr ? heap_ : inline_; }

private:
    T inline_[kInline];
    T* heap_ = nullptr;
    Py_ssize_t size_ = kInline;
};

// Stores the elements of the iterable `input` into target[0], target[1], ...
// through store(T& slot, PyObject* element), which converts one element into
// its slot (holding the target's old value on entry, so that a store that
// fails part way keeps the old value of what it did not reach).
//
// The elements are read into the call's own storage and copied into `target`
// when the input ends, so that a surplus is refused before anything is
// stored.  A failure part way (a conversion, or the iterator itself) keeps
// what was read before it, as storing element by element would.  Only the
// size of an exact list or tuple is taken (no host code runs for it); every
// other object is only iterated.  A list is indexed as its iterator would,
// its length read again at each step, and each element is held while it is
// stored, since its conversion may run host code that changes the list.
template <typename T, typename Store>
bool store_elements(PyObject* input, T* target, const Room& room, Store store) {
    Staging<T> staged;
    Py_ssize_t count = 0;
    // Copies the elements read so far into the target.
    auto commit = [&] {
        if (count > 0) {
            std::memcpy(target, staged.data(), static_cast<size_t>(count) * sizeof(T));
        }
    };
    // Element `count` into its staged slot; on failure the slot (with the
    // part of it that was stored) is committed with those before it.
    auto stage = [&](PyObject* element) {
        if (!staged.reserve(count)) {
            commit();
            return false;
        }
        T& slot = staged.data()[count];
        slot = target[count];
        const bool stored = store(slot, element);
        ++count;
        if (!stored) {
            commit();
        }
        return stored;
    };

    const bool is_list = PyList_CheckExact(input);
    if (is_list || PyTuple_CheckExact(input)) {
        const Py_ssize_t given = is_list ? PyList_GET_SIZE(input) : PyTuple_GET_SIZE(input);
        if (given > room.capacity) {
            raise_surplus(room, given);
            return false;
        }
        for (;;) {
            const Py_ssize_t size = is_list ? PyList_GET_SIZE(input) : PyTuple_GET_SIZE(input);
            if (count >= size) {
                break;
            }
            if (count >= room.capacity) {
                raise_surplus(room, -1);
                return false;
            }
            Ref element(Ref::borrow(is_list ? PyList_GET_ITEM(input, count)
                                            : PyTuple_GET_ITEM(input, count)));
            if (!stage(element.get())) {
                return false;
            }
        }
        commit();
        return true;
    }

    Ref iterator(PyObject_GetIter(input));
    if (!iterator) {
        return false;
    }
    for (;;) {
        Ref element(PyIter_Next(iterator.get()));
        if (!element) {
            commit();
            return !PyErr_Occurred();
        }
        if (count >= room.capacity) {
            raise_surplus(room, -1);
            return false;
        }
        if (!stage(element.get())) {
            return false;
        }
    }
}

}  // namespace vk

#endif  // VK_GLUE_ELEMENTS_HPP
