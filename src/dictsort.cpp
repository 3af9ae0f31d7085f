// Multi-key sort of a list of dictionaries.
//
// multikeysort(items, columns, inplace) reads the `columns` argument, keeps
// the columns that some dict has as a key, looks every item up once per column
// and stores each value in the call's scratch block, sorts the rows, and reads
// the items back from the list in the sorted order.
//
// The stored values and the sort of the rows are in rowsort.h.
//
// Python code can run during the lookups and during the comparisons of values
// the module cannot order by itself; it may change the list.  So the list is
// read only by position with its size checked at every read, and written only
// at the very end, after every read succeeded.
#include "dictsort.h"

#include "hash_index.h"
#include "rowsort.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

namespace kesp {
namespace {

constexpr std::string_view multikeysort_parameters[] = {"items", "columns", "inplace"};
constexpr FunctionDescription multikeysort_description{
    "multikeysort", multikeysort_parameters, 0, 2, {}};

// ---------------------------------------------------------------------------
// Columns

struct SortColumn {
  // The str looked up in every item.  While the columns are read and kept,
  // the column's name: a new str, or the caller's own exact str where that is
  // the name itself (see keep_present_columns).
  OwnedRef key;
  bool descending = false;
  bool made = true;  // whether `key` is a str made from the name
  // How many plain dicts did not keep the key at `entry`.
  std::uint32_t misses = 0;
  // The entry position at which the first dict holding the key keeps it, or
  // -1.  Dicts built the same way keep their keys at the same positions, so
  // the extraction reads the value there when the key stored there is the
  // very one it looks up, and peeks there to prefetch the value.
  Py_ssize_t entry = -1;
};

// Calls seldom name more columns than this; more go to the heap.
constexpr std::size_t inline_columns = 8;
using ColumnList = SmallVec<SortColumn, inline_columns>;

// The UTF-8 text of a str (a subclass counts), valid while the str lives;
// nullopt, with the error dropped, for anything else or for a str holding a
// lone surrogate.
std::optional<std::string_view> usable_text(PyObject* object) {
  if (!PyUnicode_Check(object)) return std::nullopt;
  if (PyUnicode_IS_COMPACT_ASCII(object))  // its own UTF-8
    return std::string_view(static_cast<const char*>(PyUnicode_DATA(object)),
                            std::size_t(PyUnicode_GET_LENGTH(object)));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (!data) {
    discard_error();
    return std::nullopt;
  }
  return std::string_view(data, std::size_t(size));
}

// The column of `element`, a str among the `columns` argument whose UTF-8 text is
// `text`: a first '-' (one only) makes it descending.  Its name is the rest of
// the text: as a new str, or where that is the whole of an exact str, that
// str itself.
void add_column(ColumnList& columns, PyObject* element, std::string_view text) {
  const bool descending = !text.empty() && text[0] == '-';
  if (descending) text.remove_prefix(1);
  if (!descending && PyUnicode_CheckExact(element)) {
    columns.push_back({OwnedRef::borrow(element), false, false});
    return;
  }
  // Making a str runs no Python code, so `element` (and `text`) stay.
  columns.push_back(
      {checked(PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size()))), descending});
}

// The columns of a sequence that is not a list, read by iterating it.  Any
// element that is not a usable str, or any error, leaves no column at all.
void iterate_columns(PyObject* spec, ColumnList& columns) {
  // A defined __len__ runs, as for any sequence; its answer is not needed.
  if (PySequence_Size(spec) < 0) discard_error();
  OwnedRef iterator = OwnedRef::steal(PyObject_GetIter(spec));
  if (!iterator) {
    discard_error();
    return;
  }
  while (OwnedRef element = OwnedRef::steal(PyIter_Next(iterator.get()))) {
    const std::optional<std::string_view> text = usable_text(element.get());
    if (!text) {
      columns.clear();
      return;
    }
    add_column(columns, element.get(), *text);
  }
  if (PyErr_Occurred()) {
    discard_error();
    columns.clear();
  }
}

// The columns the `columns` argument names, in its order.
void read_columns(PyObject* spec, ColumnList& columns) {
  if (PyUnicode_Check(spec)) {
    // A str is one column, never split; one with a lone surrogate is none.
    if (const std::optional<std::string_view> text = usable_text(spec))
      add_column(columns, spec, *text);
    return;
  }
  if (PyList_Check(spec)) {
    // Read from the list's storage; elements that are not usable str are
    // skipped.  No Python code runs here, but the size is read every time.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(spec); ++i) {
      PyObject* element = PyList_GET_ITEM(spec, i);
      if (const std::optional<std::string_view> text = usable_text(element))
        add_column(columns, element, *text);
    }
    return;
  }
  if (PySequence_Check(spec)) iterate_columns(spec, columns);
}

// Whether two str objects (subclasses count) hold the same text.  Every str
// is stored in its narrowest kind, so equal texts have equal kinds and equal
// bytes.
bool same_text(PyObject* a, PyObject* b) {
  if (a == b) return true;
  const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
  if (length != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
  return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                     std::size_t(length) * PyUnicode_KIND(a)) == 0;
}

// The str hash of a str (a subclass counts): str's own, cached in the object
// once made; a subclass's __hash__ is not asked, so no Python code runs.
std::uint64_t text_hash(PyObject* str) {
  const Py_hash_t cached = reinterpret_cast<PyASCIIObject*>(str)->hash;
  return std::uint64_t(cached != -1 ? cached : PyUnicode_Type.tp_hash(str));
}

// The distinct names of the columns, found by their text: a few by a scan of
// their hashes, more through a hash index.  A name borrows the key of the
// first column that has it; nothing here holds a reference.
class ColumnNames {
 public:
  struct Name {
    PyObject* key;       // the name, as the first column of this name holds it
    std::uint64_t hash;  // its str hash
    bool made;           // whether `key` is a str made from the name
    bool found;
    PyObject* exact_key;  // the first exact str key found with this text
    Py_ssize_t entry;
    PyObject* lookup_key;  // what its columns look up, once the first is kept
  };
  static_assert(std::is_trivially_destructible_v<Name>);
  static constexpr std::size_t none = HashIndex::none;

  explicit ColumnNames(std::size_t columns) {
    if (columns > inline_columns) index_.emplace();
  }

  std::size_t size() const noexcept { return names_.size(); }
  Name& operator[](std::size_t k) noexcept { return names_[k]; }

  // The name whose text is that of the str `key`, or `none`.
  std::size_t find(PyObject* key, std::uint64_t hash) const {
    const auto is_name = [&](std::size_t k) { return same_text(names_[k].key, key); };
    if (index_) return index_->find(hash, is_name);
    for (std::size_t k = 0; k < names_.size(); ++k)
      if (names_[k].hash == hash && is_name(k)) return k;
    return none;
  }
  // The name of a column, added if new.
  std::size_t add(const SortColumn& column) {
    PyObject* key = column.key.get();
    const std::uint64_t hash = text_hash(key);
    std::size_t k = find(key, hash);
    if (k != none) return k;
    names_.push_back({key, hash, column.made, false, nullptr, -1, nullptr});
    return index_ ? index_->add(hash) : names_.size() - 1;
  }

 private:
  SmallVec<Name, inline_columns> names_;
  std::optional<HashIndex> index_;
};

// Keeps the columns whose name is a str key of at least one dict among the
// items (a dict subclass counts; its stored entries are read, no method is
// called), in their order.  Every stored key is looked for among the names:
// one pass over the keys, which stops as soon as every name is found.  No
// Python code runs here, so the keys borrowed from the dicts stay.
//
// Columns of one name share one key.  A column found under a key of exactly
// str is looked up with that very key object: its hash is already known, and
// dicts built from the same literal share it, which makes the lookups
// identity hits.  Any other is looked up with a str made from its name.  (A
// frame of its own: its tables are not needed while the caller's code runs
// later in the call.)
[[gnu::noinline]] void keep_present_columns(ColumnList& columns, PyObject* items) {
  ColumnNames names(columns.size());
  SmallVec<std::uint32_t, inline_columns> name_of;  // by column
  for (const SortColumn& column : columns) name_of.push_back(std::uint32_t(names.add(column)));

  std::size_t missing = names.size();
  for (Py_ssize_t i = 0; missing > 0 && i < PyList_GET_SIZE(items); ++i) {
    PyObject* item = PyList_GET_ITEM(items, i);
    if (!PyDict_Check(item)) continue;
    Py_ssize_t cursor = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (missing > 0 && PyDict_Next(item, &cursor, &key, &value)) {
      if (!PyUnicode_Check(key)) continue;
      const std::size_t k = names.find(key, text_hash(key));
      if (k == ColumnNames::none || names[k].found) continue;
      ColumnNames::Name& name = names[k];
      name.found = true;
      --missing;
      name.entry = cursor - 1;  // PyDict_Next left the cursor past it
      if (PyUnicode_CheckExact(key)) name.exact_key = key;
    }
  }

  // The kept columns move to the front, in order; the rest go.  The first
  // column of a name gets its lookup key: the exact key, else a str made from
  // the name (a made one already, or a new one); the others share it.  The
  // keys given back are exact str, whose release runs no Python code.
  std::size_t kept = 0;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    ColumnNames::Name& name = names[name_of[c]];
    if (!name.found) continue;
    SortColumn& column = columns[kept++];
    column.descending = columns[c].descending;
    column.entry = name.entry;
    if (name.lookup_key) {
      column.key = OwnedRef::borrow(name.lookup_key);
    } else if (name.exact_key || name.made) {
      // (The name's key may be this very column's, moved here.)
      column.key = OwnedRef::borrow(name.exact_key ? name.exact_key : name.key);
      name.lookup_key = column.key.get();
    } else {
      const std::string_view text = stored_utf8(name.key);
      column.key = checked(PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size())));
      name.lookup_key = column.key.get();
    }
  }
  columns.truncate(kept);
}

// ---------------------------------------------------------------------------
// Values

bool has_index(PyTypeObject* type) { return type->tp_as_number && type->tp_as_number->nb_index; }
bool has_float(PyTypeObject* type) { return type->tp_as_number && type->tp_as_number->nb_float; }

// Stores a str as a text where it has a UTF-8 form (an ASCII str is its own;
// another caches the one made here); false, with the error dropped, for one
// holding a lone surrogate, which stays with the caller.
bool store_text_if_usable(ColumnValues& column, std::size_t row, OwnedRef& str) {
  if (!PyUnicode_IS_ASCII(str.get())) {
    Py_ssize_t size = 0;
    if (!PyUnicode_AsUTF8AndSize(str.get(), &size)) {
      discard_error();
      return false;
    }
  }
  column.store_text(row, std::move(str));
  return true;
}

// Stores the looked-up value `v` of `row` (null when the lookup raised):
// None; an int within 64 bits (or anything with __index__ that gives one); a
// float (or anything float() can read); a str; otherwise the object itself.
// `v` is held by `owned`, or borrowed from a dict that only Python code could
// change: a reference is taken before anything that may run such code, and
// for every value the column keeps.  The shortcuts for the exact built-in
// types skip only conversions that would fail without running code.
[[gnu::noinline]] void read_value(ColumnValues& column, std::size_t row, PyObject* v,
                                  OwnedRef owned) {
  if (!v || v == Py_None) return column.store_none(row);
  PyTypeObject* type = Py_TYPE(v);
  if (type == &PyLong_Type) {
    int overflow = 0;
    const long number = PyLong_AsLongAndOverflow(v, &overflow);
    if (!overflow) return column.store_integer(row, number);
    const double real = PyLong_AsDouble(v);
    if (real != -1.0 || !PyErr_Occurred()) return column.store_real(row, real);
    discard_error();  // beyond the range of a double: compared by Python
    if (!owned) owned = OwnedRef::borrow(v);
    return column.store_object(row, std::move(owned));
  }
  if (type == &PyFloat_Type) return column.store_real(row, PyFloat_AS_DOUBLE(v));
  if (type == &PyBool_Type) return column.store_integer(row, v == Py_True);
  if (!owned) owned = OwnedRef::borrow(v);
  if (type == &PyUnicode_Type) {
    if (!store_text_if_usable(column, row, owned)) column.store_object(row, std::move(owned));
    return;
  }

  if (PyLong_Check(v) || has_index(type)) {
    const long number = PyLong_AsLong(v);
    if (number != -1 || !PyErr_Occurred()) return column.store_integer(row, number);
    discard_error();
  }
  if (PyFloat_Check(v) || has_float(type) || has_index(type)) {
    const double real = PyFloat_AsDouble(v);
    if (real != -1.0 || !PyErr_Occurred()) return column.store_real(row, real);
    discard_error();
  }
  if (PyUnicode_Check(v) && store_text_if_usable(column, row, owned)) return;
  column.store_object(row, std::move(owned));
}

// read_value, with the commonest values stored inline: None, a missing key,
// a compact int (of one digit, read from the object itself), a float and an
// ASCII str.
inline void store_value(ColumnValues& column, std::size_t row, PyObject* v, OwnedRef& owned) {
  if (!v || v == Py_None) return column.store_none(row);
  PyTypeObject* const type = Py_TYPE(v);
  if (type == &PyLong_Type) {
    auto* number = reinterpret_cast<PyLongObject*>(v);
    if (PyUnstable_Long_IsCompact(number))
      return column.store_integer(row, PyUnstable_Long_CompactValue(number));
  } else if (type == &PyFloat_Type) {
    return column.store_real(row, PyFloat_AS_DOUBLE(v));
  } else if (type == &PyUnicode_Type && PyUnicode_IS_ASCII(v)) {
    // Its own UTF-8; a reference is taken for the column to keep.
    return column.store_text(row, owned ? std::move(owned) : OwnedRef::borrow(v));
  }
  read_value(column, row, v, std::move(owned));
}

// After this many plain dicts that keep a column's key elsewhere, the
// extraction stops looking at the column's entry position first.
constexpr std::uint32_t positional_misses = 8;

// A plain dict's value for the column's key when the dict keeps that very key
// object (not only an equal str) at the column's entry position, else null.
// A dict holds a key once, so that entry is the one a lookup finds; reading
// it skips the hashing and probing.  PyDict_Next reads the stored entries
// only (from the position on, skipping deleted ones), and runs no Python code.
inline PyObject* value_at_entry(PyObject* dict, SortColumn& spec) noexcept {
  Py_ssize_t cursor = spec.entry;
  if (cursor < 0) return nullptr;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  if (PyDict_Next(dict, &cursor, &key, &value) && key == spec.key.get()) return value;
  if (++spec.misses == positional_misses) spec.entry = -1;
  return nullptr;
}

// Looks item[key] up and stores the value, or None when the lookup raised
// (the error is dropped).
inline void look_up(ColumnValues& column, std::size_t row, PyObject* item, SortColumn& spec) {
  PyObject* const key = spec.key.get();
  OwnedRef owned;
  PyObject* value;
  if (PyDict_CheckExact(item)) {
    // The same lookup a subscription makes, without making a KeyError for a
    // missing key (a plain dict has no __missing__).  The value is borrowed.
    value = value_at_entry(item, spec);
    if (!value) {
      value = PyDict_GetItemWithError(item, key);
      if (!value && PyErr_Occurred()) discard_error();
    }
  } else {
    owned = OwnedRef::steal(PyObject_GetItem(item, key));
    if (!owned) discard_error();
    value = owned.get();
  }
  store_value(column, row, value, owned);
}

// Sizes that overflow are allocations that fail.
std::size_t size_sum(std::size_t a, std::size_t b) {
  std::size_t sum;
  if (__builtin_add_overflow(a, b, &sum)) throw std::bad_alloc();
  return sum;
}
std::size_t size_product(std::size_t a, std::size_t b) {
  std::size_t product;
  if (__builtin_mul_overflow(a, b, &product)) throw std::bad_alloc();
  return product;
}

// Where the parts of a call's scratch go, in bytes from its start: the
// columns' values and their frames, the radix counts (only for a sort long
// enough to use them), the entries and their buffer, every column's kinds, the
// words of the columns after the first, and last the room for the first
// column's words, which only a first column without exact keys touches (an
// untouched stretch of a mapping costs no fault).
struct ScratchLayout {
  std::size_t frames, counts, entries, buffer, kinds, words, words0, size;
  bool radix;

  ScratchLayout(std::size_t n, std::size_t m) {
    const std::size_t word = sizeof(std::uint64_t);
    static_assert(sizeof(ColumnValues) % word == 0 && alignof(ColumnValues) <= word);
    frames = size_product(m, sizeof(ColumnValues));
    counts = size_sum(frames, size_product(m, SortScratch::frame_words * sizeof(std::size_t)));
    radix = n >= SortScratch::radix_rows;
    entries = size_sum(counts, radix ? SortScratch::count_words * sizeof(std::size_t) : 0);
    buffer = size_sum(entries, size_product(n, sizeof(SortEntry)));
    kinds = size_sum(buffer, size_product(n, sizeof(SortEntry)));
    const std::size_t kind_bytes = size_product(n, m);
    words = size_sum(kinds, size_sum(kind_bytes, word - 1) & ~(word - 1));
    words0 = size_sum(words, size_product(size_product(n, m - 1), word));
    size = size_sum(words0, size_product(n, word));
  }
};

// A small sort's scratch is a buffer on the stack, this large: room for some
// 147 rows of one column, 119 of two or 100 of three.  A larger one is a
// block of its own.
constexpr std::size_t stack_scratch_bytes = 6144;

// The extraction's prefetches.  The items of a list that was sorted before
// are scattered in memory, and so are their values; reading item -> keys
// table -> value one after the other, each waiting for the last, costs more
// than the lookups themselves.  So each is asked for some rows ahead, each
// stage reading only what the stage before has brought in: the item
// 3 * `prefetch_distance` rows on, its keys table 2 * on, and the values
// `prefetch_distance` on.  Only hints, which run no Python code and change
// nothing; a position beyond the end is ignored.  A short list is not worth
// it: its rows are few, and in a hot loop at hand already.
constexpr std::size_t prefetch_distance = 8;
constexpr std::size_t prefetch_rows = 512;

PyObject* item_at(PyObject* items, std::size_t pos) noexcept {
  if (Py_ssize_t(pos) >= PyList_GET_SIZE(items)) return nullptr;
  return PyList_GET_ITEM(items, Py_ssize_t(pos));
}

void prefetch_item(PyObject* items, std::size_t pos) noexcept {
  // For writing: the lookup takes a reference to it.
  if (PyObject* item = item_at(items, pos)) __builtin_prefetch(item, 1);
}

// The keys table's first lines: its header, indices and first entries, all
// that the lookups in a small dict read.  The values of a split table too.
void prefetch_keys(PyObject* items, std::size_t pos) noexcept {
  PyObject* item = item_at(items, pos);
  if (!item || !PyDict_Check(item)) return;
  const PyDictObject* dict = reinterpret_cast<const PyDictObject*>(item);
  // As an address, not a pointer: the table may be shorter than four lines.
  const std::uintptr_t keys = reinterpret_cast<std::uintptr_t>(dict->ma_keys);
  for (std::uintptr_t line = 0; line < 4; ++line)
    __builtin_prefetch(reinterpret_cast<const void*>(keys + 64 * line));
  if (dict->ma_values) __builtin_prefetch(dict->ma_values);
}

// Each column's value, read from the entry at the position where the first
// dict kept that column's key (PyDict_Next reads the stored entries, bounded
// by their count).  In a dict of another layout it is some other value of the
// same dict: a wasted prefetch, nothing more.
void prefetch_values(PyObject* items, std::size_t pos, const ColumnList& columns) noexcept {
  PyObject* item = item_at(items, pos);
  if (!item || !PyDict_Check(item)) return;
  for (const SortColumn& column : columns) {
    Py_ssize_t cursor = column.entry;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    if (cursor >= 0 && PyDict_Next(item, &cursor, &key, &value))
      __builtin_prefetch(value, 1);  // for writing: a value the column keeps gets a reference
  }
}

constexpr const char read_back_failure[] =
    "an item could not be read back after the sort: an error value was met where a "
    "successful read was expected";

// A new list of the items in their present order, read from the storage.
OwnedRef copy_of(PyObject* items) {
  return checked(PyList_GetSlice(items, 0, PyList_GET_SIZE(items)));
}

// The list having become shorter than n by the end of the sort is an internal
// failure, reported with the error of reading the first position it lacks.
void check_read_back(PyObject* items, const SortEntry* sorted, std::size_t n) {
  const Py_ssize_t present = PyList_GET_SIZE(items);
  if (present >= Py_ssize_t(n)) return;
  for (std::size_t k = 0; k < n; ++k) {
    const Py_ssize_t position = Py_ssize_t(sorted[k].row);
    if (position < present) continue;
    (void)PyList_GetItem(items, position);  // fails: IndexError
    internal_failure(std::string(read_back_failure) + ": " + fetch_error().text_form());
  }
}

// The items at the sorted positions, in sorted order, into out[0, n), read from
// the list's storage without taking references; check_read_back has passed.
// The positions are scattered over the storage, so each is asked for some
// reads ahead.
constexpr std::size_t read_back_distance = 32;

void read_back(PyObject* items, const SortEntry* sorted, std::size_t n, PyObject** out) noexcept {
  PyObject* const* stored = reinterpret_cast<PyListObject*>(items)->ob_item;
  for (std::size_t k = 0; k < n; ++k) {
    if (k + read_back_distance < n) __builtin_prefetch(&stored[sorted[k + read_back_distance].row]);
    out[k] = stored[sorted[k].row];
  }
}

// One sort of n rows by m columns: the values the extraction stores, in a
// scratch memory laid out by ScratchLayout, and the references among them
// (texts and objects), given back when the sort is done.
class Sorting {
 public:
  Sorting(std::size_t n, std::size_t m) : layout(n, m), n_(n), m_(m) {}
  Sorting(const Sorting&) = delete;
  Sorting& operator=(const Sorting&) = delete;
  ~Sorting() { release_values(); }  // before the block goes

  const ScratchLayout layout;

  // Lays the values out in `scratch` (layout.size bytes), for the columns.
  // Every value starts as None, which holds no reference.
  void place(std::byte* scratch, const ColumnList& columns) noexcept {
    scratch_ = scratch;
    auto* values = this->values();
    for (std::size_t j = 0; j < m_; ++j) {
      ::new (static_cast<void*>(values + j)) ColumnValues();
      values[j].descending = columns[j].descending;
    }
    std::memset(scratch + layout.kinds, int(ValueKind::none), n_ * m_);
    bind();
  }
  // Lays the values out in a block of their own.
  void place_in_block(const ColumnList& columns) {
    block_.emplace(layout.size);
    place(block_->data(), columns);
  }
  // Moves everything to a block of its own, the references included.
  void move_to_block() {
    const std::byte* from = scratch_;
    block_.emplace(layout.size);
    std::memcpy(block_->data(), from, layout.size);
    scratch_ = block_->data();
    bind();
  }
  // Whether the values are (still) in `memory`.
  bool in(const std::byte* memory) const noexcept { return scratch_ == memory; }

  // One lookup per item per column, row by row.  Fails when the list has
  // become shorter than n.
  Status extract(PyObject* items, ColumnList& columns) {
    ColumnValues* const values = this->values();
    const bool prefetch = n_ >= prefetch_rows;
    for (std::size_t pos = 0; pos < n_; ++pos) {
      if (prefetch) {
        prefetch_item(items, pos + 3 * prefetch_distance);
        prefetch_keys(items, pos + 2 * prefetch_distance);
        prefetch_values(items, pos + prefetch_distance, columns);
      }
      // The list may have become shorter: then reading fails (IndexError).
      if (Py_ssize_t(pos) >= PyList_GET_SIZE(items)) {
        (void)PyList_GetItem(items, Py_ssize_t(pos));
        return fetch_error();
      }
      OwnedRef item = OwnedRef::borrow(PyList_GET_ITEM(items, Py_ssize_t(pos)));
      for (std::size_t j = 0; j < m_; ++j) look_up(values[j], pos, item.get(), columns[j]);
    }
    for (std::size_t j = 0; j < m_; ++j) values[j].survey(n_);
    surveyed_ = true;
    return {};
  }

  // Whether comparing the values may call the caller's code: objects, or
  // texts and numbers in one column.
  bool compares_through_python() const noexcept {
    const ColumnValues* const values = this->values();
    for (std::size_t j = 0; j < m_; ++j) {
      const ColumnValues& column = values[j];
      if (column.saw(ValueKind::object)) return true;
      if (column.saw(ValueKind::text) &&
          (column.saw(ValueKind::integer) || column.saw(ValueKind::real)))
        return true;
    }
    return false;
  }

  // Sorts the rows, then builds the result from the items at the sorted
  // positions: a new list, or (in place, returning nothing) the same list.
  Result<OwnedRef> sort(PyObject* items, bool inplace) {
    std::byte* const scratch = scratch_;
    auto* entries = reinterpret_cast<SortEntry*>(scratch + layout.entries);
    auto* buffer = reinterpret_cast<SortEntry*>(scratch + layout.buffer);
    sort_rows(entries, buffer, n_, values(), m_,
              reinterpret_cast<std::uint64_t*>(scratch + layout.words0),
              {layout.radix ? reinterpret_cast<std::size_t*>(scratch + layout.counts) : nullptr,
               reinterpret_cast<std::size_t*>(scratch + layout.frames)});

    // Nothing from here on runs Python code: the list holds at positions 0 to
    // n - 1 what it holds after the sort, and the sorted rows are a
    // permutation of those positions.
    const std::size_t n = n_;
    if (!inplace) {
      // Read straight into the new list (made with every place empty, so
      // that a failed check releases nothing), and then take the references
      // it holds: one to each item at those positions, in the list's order,
      // which is the order of the items' memory far more often than the
      // sorted one.
      OwnedRef result = checked(PyList_New(Py_ssize_t(n)));
      check_read_back(items, entries, n);
      read_back(items, entries, n, reinterpret_cast<PyListObject*>(result.get())->ob_item);
      for (std::size_t pos = 0; pos < n; ++pos) Py_INCREF(PyList_GET_ITEM(items, Py_ssize_t(pos)));
      return result;
    }
    // In place: every read first, into the buffer, and the list is written
    // only once all of them succeeded.  The list then gets back the very
    // objects it held, each as often as it held it, so no reference count
    // changes and no finaliser runs.
    check_read_back(items, entries, n);
    PyObject** const order = reinterpret_cast<PyObject**>(buffer);
    read_back(items, entries, n, order);
    for (std::size_t pos = 0; pos < n; ++pos) PyList_SET_ITEM(items, Py_ssize_t(pos), order[pos]);
    return OwnedRef();
  }

  // Gives back the references stored so far (the values not stored yet are
  // None); after it the scratch is not looked at again.
  void release_values() noexcept {
    if (!scratch_) return;
    const ColumnValues* const values = this->values();
    scratch_ = nullptr;
    for (std::size_t j = 0; j < m_; ++j) {
      const ColumnValues& column = values[j];
      if (surveyed_ && !column.saw(ValueKind::text) && !column.saw(ValueKind::object)) continue;
      for (std::size_t row = 0; row < n_; ++row)
        if (column.kinds[row] == ValueKind::text || column.kinds[row] == ValueKind::object)
          OwnedRef::steal(reinterpret_cast<PyObject*>(std::uintptr_t(column.words[row]))).reset();
    }
  }

 private:
  ColumnValues* values() const noexcept {
    return std::launder(reinterpret_cast<ColumnValues*>(scratch_));
  }

  // Points every column's words and kinds into the scratch.  The first
  // column's words are the entries' keys (see sort_rows).
  void bind() noexcept {
    std::byte* const scratch = scratch_;
    auto* entries = reinterpret_cast<SortEntry*>(scratch + layout.entries);
    auto* kinds = reinterpret_cast<ValueKind*>(scratch + layout.kinds);
    auto* words = reinterpret_cast<std::uint64_t*>(scratch + layout.words);
    ColumnValues* const values = this->values();
    for (std::size_t j = 0; j < m_; ++j) {
      values[j].words =
          j == 0 ? ColumnWords{&entries[0].key, sizeof(SortEntry) / sizeof(std::uint64_t)}
                 : ColumnWords{words + (j - 1) * n_, 1};
      values[j].kinds = kinds + j * n_;
    }
  }

  std::optional<ScratchBlock> block_;  // the scratch, unless it is on the stack
  std::byte* scratch_ = nullptr;
  std::size_t n_, m_;
  bool surveyed_ = false;  // whether the columns know what they hold
};

// Whether the first n items are all plain dicts, whose lookups by a str key
// run none of the caller's code (but where keys that are not str collide with
// it, a case no sort can be kept from).
bool plain_dicts(PyObject* items, std::size_t n) noexcept {
  for (std::size_t pos = 0; pos < n; ++pos)
    if (!PyDict_CheckExact(PyList_GET_ITEM(items, Py_ssize_t(pos)))) return false;
  return true;
}

// A small sort of plain dicts, in a buffer in this frame.  One whose
// comparisons may call the caller's code is not finished here: its values move
// to a block, and the caller finishes it without this frame (and its buffer)
// on the stack, so that code calling back into the module finds the stack as
// free as it can.  Returns the result, or nothing with `sort` to finish.
[[gnu::noinline]] Result<std::optional<OwnedRef>> sort_on_stack(PyObject* items,
                                                                ColumnList& columns, bool inplace,
                                                                Sorting& sort) {
  alignas(16) std::byte stack[stack_scratch_bytes];
  sort.place(stack, columns);
  // The values stored here are given back before the buffer goes, whatever
  // happens, unless they moved.
  struct Release {
    Sorting& sort;
    const std::byte* stack;
    ~Release() {
      if (sort.in(stack)) sort.release_values();
    }
  } release{sort, stack};
  KESP_TRY(sort.extract(items, columns));
  if (sort.compares_through_python()) {
    sort.move_to_block();
    return std::optional<OwnedRef>();
  }
  KESP_TRY_ASSIGN(OwnedRef result, sort.sort(items, inplace));
  return std::optional(std::move(result));
}

// Reads the columns, keeps those some dict has and extracts the values: a
// small sort of plain dicts on the stack, which finishes it there (or moves
// it to a block); any other into a block of the sort's own, without the
// buffer on the stack while lookups run the caller's code.  Returns the
// result, or nothing with `sorting` set to finish.
[[gnu::noinline]] Result<std::optional<OwnedRef>> prepare(PyObject* items, PyObject* spec,
                                                          bool inplace,
                                                          std::optional<Sorting>& sorting) {
  ColumnList columns;
  if (spec != Py_None) {
    read_columns(spec, columns);
    keep_present_columns(columns, items);
  }
  if (columns.empty()) return std::optional(inplace ? OwnedRef() : copy_of(items));

  const std::size_t n = std::size_t(PyList_GET_SIZE(items));
  Sorting& sort = sorting.emplace(n, columns.size());
  if (sort.layout.size <= stack_scratch_bytes && plain_dicts(items, n))
    return sort_on_stack(items, columns, inplace, sort);
  sort.place_in_block(columns);
  KESP_TRY(sort.extract(items, columns));
  return std::optional<OwnedRef>();
}

// The sort itself.  Returns the new list, or nothing when `inplace` is true.
Result<OwnedRef> multikeysort(PyObject* items, PyObject* spec, bool inplace) {
  std::optional<Sorting> sorting;
  KESP_TRY_ASSIGN(std::optional<OwnedRef> done, prepare(items, spec, inplace, sorting));
  if (done) return std::move(*done);
  return sorting->sort(items, inplace);
}

// ---------------------------------------------------------------------------
// Arguments

PyObject* module_attribute_name() {
  // Made and stored under the interpreter lock, which neither making nor
  // interning a str lets go: no other thread can store one meanwhile.
  static PyObject* name = nullptr;
  if (!name) {
    PyObject* made = checked(PyUnicode_FromStringAndSize("__module__", 10)).release();
    PyUnicode_InternInPlace(&made);
    name = made;  // kept for the rest of the process
  }
  return name;
}

bool utf8_equals(PyObject* str, std::string_view expected) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (!data) {
    discard_error();
    return false;
  }
  return std::string_view(data, std::size_t(size)) == expected;
}

// numpy's bool scalar types, told by their module and name (numpy itself is
// never imported): module "numpy", name "bool_" or, on newer numpy, "bool".
// Any error on the way answers no.
bool is_numpy_bool_type(PyTypeObject* type) {
  OwnedRef module =
      OwnedRef::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), module_attribute_name()));
  if (!module) {
    discard_error();
    return false;
  }
  if (!PyUnicode_Check(module.get()) || !utf8_equals(module.get(), "numpy")) return false;
  module.reset();
  OwnedRef name = OwnedRef::steal(PyType_GetName(type));
  if (!name) {
    discard_error();
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (!data) {
    discard_error();
    return false;
  }
  const std::string_view text(data, std::size_t(size));
  return text == "bool_" || text == "bool";
}

Result<bool> convert_inplace(BorrowedRef given) {
  PyObject* value = given.get();
  if (!value) return false;
  PyTypeObject* type = Py_TYPE(value);
  if (type == &PyBool_Type) return value == Py_True;
  if (!is_numpy_bool_type(type))
    return wrap_argument_error("inplace", conversion_error_from_borrowed(value, "PyBool"));
  if (type->tp_as_number && type->tp_as_number->nb_bool) {
    const int truth = type->tp_as_number->nb_bool(value);
    if (truth == 0 || truth == 1) return truth == 1;
    return wrap_argument_error("inplace", fetch_error());
  }
  // What str() gives for the type, even when that is empty or holds lone
  // surrogates; only a str() that raises falls back to the type's own name.
  const std::string type_text = str_lossy(reinterpret_cast<PyObject*>(type))
                                    .value_or(std::string("<class '") + type->tp_name + "'>");
  return wrap_argument_error("inplace", PyErr::type_error("object of type '" + type_text +
                                                          "' does not define a '__bool__' "
                                                          "conversion"));
}

}  // namespace

CallResult multikeysort_body(BorrowedRef, PyObject* const* args, Py_ssize_t nargs,
                             BorrowedRef kwnames) {
  BorrowedRef slots[3];
  KESP_TRY(extract_fastcall_arguments(multikeysort_description, args, nargs, kwnames, slots));
  PyObject* items = slots[0].get();
  if (!PyList_Check(items))
    return wrap_argument_error("items", conversion_error_from_borrowed(items, "PyList"));
  KESP_TRY_ASSIGN(const bool inplace, convert_inplace(slots[2]));
  KESP_TRY_ASSIGN(OwnedRef sorted, multikeysort(items, slots[1].get(), inplace));
  if (!sorted) return new_none();
  return sorted;
}

}  // namespace kesp
