// The private module kestrine._tools: read-only access to a data directory for the command-line
// tool, beside the public module _kestrine. Everything here returns plain Python data (dicts,
// lists, str, int, float, bool) and never changes a file: nothing is opened for writing, the
// log is never cut, no directory is created.
//
//   inspect_directory(path, key_hex=None) -> dict    every file, checked the way opening reads it
//   describe_state(path, key_hex=None) -> dict       the collections opening would give
//   iter_documents(path, collection, key_hex=None, filter=None)
//                                                    the live documents with their stored vectors
//                                                    (those that pass the filter, when given)

#include <algorithm>
#include <array>
#include <charconv>
#include <concepts>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/collection/filter_eval.h"
#include "core/common/metric.h"
#include "core/hnsw/hnsw_index.h"
#include "core/storage/crypto.h"
#include "core/storage/directory_lock.h"
#include "core/storage/examine.h"
#include "core/storage/persistent_store.h"
#include "core/storage/wal_format.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/pyref.h"

namespace kestrine::py {
namespace {

// ---- building plain Python values -------------------------------------------------------------

PyObject* to_python(std::string_view text) { return text_to_str(text); }
// String literals such as "missing key" and "wal.bin" come here and become str through the same
// text_to_str as the string_view overload.
PyObject* to_python(const char* text) { return text_to_str(text); }
// Sizes, counts and configuration values all become Python ints; 32-bit fields such as node_count
// and crc are widened with uint64_t{} at the call site to land here.
PyObject* to_python(uint64_t value) { return PyLong_FromUnsignedLongLong(value); }
// Exactly bool: a string literal must not turn into True through the pointer conversion.
template <typename T>
  requires std::same_as<T, bool>
PyObject* to_python(T value) {
  // The result is a new reference to True or False, which DictBuilder::set and append then own.
  return PyBool_FromLong(value);
}
// In the inspection records an empty string means there is nothing to report, so error, problem
// and open_error come out as None instead of "".
PyObject* optional_text(std::string_view text) {
  return text.empty() ? Py_NewRef(Py_None) : text_to_str(text);
}

// A dict filled key by key; a failed step leaves it null with the exception set.
class DictBuilder {
 public:
  // If PyDict_New fails, dict_ starts null with the exception set; every later set only drops its
  // value, and release returns null.
  DictBuilder() : dict_(PyDict_New()) {}
  // Takes a new reference (null: a failure that is already raised).
  DictBuilder& set(const char* key, PyObject* value) {
    // The value is owned before any check, so its reference is dropped on every path: when it is
    // stored, when the dict already failed, and when it is null.
    PyRef owned(value);
    if (!dict_) return *this;
    // After the first failed step the partial dict is released and the builder stays null; the
    // remaining calls in the chain build their values and drop them.
    if (!owned || PyDict_SetItemString(dict_.get(), key, owned.get()) < 0) dict_ = PyRef();
    return *this;
  }
  // Converts through the to_python overloads chosen by T, which is why callers wrap values as
  // std::string_view or uint64_t{} to pick the str or int form.
  template <typename T>
  DictBuilder& put(const char* key, T value) {
    return set(key, to_python(value));
  }
  // Hands the dict's reference to the caller; null when any step failed.
  PyObject* release() { return dict_.release(); }

 private:
  PyRef dict_;
};

// Appends a new reference to a list; false (exception set) on failure.
bool append(PyObject* list, PyObject* value) {
  // PyList_Append takes its own reference, so owning the value here drops the caller's one whether
  // or not the append succeeds; a null value (a failed build) returns false without touching the
  // list.
  PyRef owned(value);
  return owned && PyList_Append(list, owned.get()) == 0;
}

// The key text, parsed; false (exception set) when it is not a key.
bool parse_key_argument(PyObject* key_object, KeyPtr* key) {
  // An absent or None key_hex is not an error: *key is left as the caller made it.
  if (key_object == nullptr || key_object == Py_None) return true;
  std::string text;
  // A key_hex that is not text gets its conversion error prefixed with the argument name.
  if (!to_text(key_object, &text)) return prefix_argument_error("key_hex");
  // Text that does not parse as a key raises the library's error as the matching Python exception.
  auto parsed = parse_key(text);
  if (!parsed) {
    raise_error(parsed.error());
    return false;
  }
  *key = std::move(*parsed);
  return true;
}

// A path argument; refused with an embedded NUL, as Python's own file functions refuse it.
bool parse_path_argument(PyObject* object, std::string* path) {
  if (!to_text(object, path)) return prefix_argument_error("path");
  // std::string keeps an embedded NUL, which a C file call would read as the end of the path;
  // refusing it here stops the path from being cut short.
  if (path->find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return false;
  }
  return true;
}

// One collection as a dict, with the same keys whether the summary comes from an inspected
// snapshot or from a collection that describe_state opened.
PyObject* summary_to_dict(const CollectionSummary& s) {
  return DictBuilder()
      .put("name", std::string_view(s.name))
      .put("dimension", s.dimension)
      .put("metric", metric_name(s.config.distance_metric))
      .put("m", s.config.m)
      .put("ef_construction", s.config.ef_construction)
      .put("ef_search", s.config.ef_search)
      .put("store_raw_vectors", s.config.store_raw_vectors)
      .put("pq_subspaces", s.config.pq_subspaces)
      .put("node_count", uint64_t{s.node_count})
      .put("documents", s.live_documents)
      .put("deleted_nodes", s.deleted_nodes)
      .put("memory_bytes", s.memory_bytes)
      .put("exact_vectors", s.exact_vectors)
      .release();
}

// kBare and any value outside the enumeration share the fallback, so every form gets a name.
std::string_view form_name(SnapshotForm form) {
  switch (form) {
    case SnapshotForm::kChecksummed:
      return "checksummed";
    case SnapshotForm::kEncrypted:
      return "encrypted";
    case SnapshotForm::kBare:
      break;
  }
  return "bare";
}

// kNone shares the fallback with any unlisted value, giving "none".
std::string_view check_name(IntegrityCheck check) {
  switch (check) {
    case IntegrityCheck::kPassed:
      return "passed";
    case IntegrityCheck::kFailed:
      return "failed";
    case IntegrityCheck::kMissingKey:
      return "missing key";
    case IntegrityCheck::kNone:
      break;
  }
  return "none";
}

// kName takes the fallback, so a snapshot that failed on its name reports "name".
std::string_view step_name(SnapshotStep step) {
  switch (step) {
    case SnapshotStep::kRead:
      return "read";
    case SnapshotStep::kCheck:
      return "check";
    case SnapshotStep::kDecode:
      return "decode";
    case SnapshotStep::kValidate:
      return "validate";
    case SnapshotStep::kName:
      break;
  }
  return "name";
}

// crc is filled only for checksummed files, where snapshot_payload compared it; for bare and
// encrypted files s.crc is not read and the key is None.
PyObject* snapshot_to_dict(const SnapshotInspection& s) {
  return DictBuilder()
      .put("file", std::string_view(s.file_name))
      .put("size", s.file_size)
      .put("form", form_name(s.form))
      .put("check", check_name(s.check))
      .set("crc",
           s.form == SnapshotForm::kChecksummed ? to_python(uint64_t{s.crc}) : Py_NewRef(Py_None))
      .put("decoded", s.decoded)
      .put("loadable", s.loadable)
      .set("failed_step", s.failed_step ? to_python(step_name(*s.failed_step)) : Py_NewRef(Py_None))
      .set("error", optional_text(s.error))
      .set("collection", s.collection ? summary_to_dict(*s.collection) : Py_NewRef(Py_None))
      .release();
}

// Entry kinds by their stored tag.
constexpr std::array<const char*, kWalEntryVariants> kEntryKinds = {
    "create_collection", "delete_collection", "insert_document",
    "delete_document",   "batch_insert",      "update_document"};

// kClean takes the fallback, so any unlisted value also reads "clean".
std::string_view end_name(LogEnd end) {
  switch (end) {
    case LogEnd::kTornTail:
      return "torn tail";
    case LogEnd::kCorrupt:
      return "corrupt";
    case LogEnd::kClean:
      break;
  }
  return "clean";
}

// entries maps each name in kEntryKinds to entries_by_kind at the same index, so both must follow
// the stored tag order.
PyObject* log_to_dict(const LogInspection& log) {
  // Built before the outer dict so that a failure can return null directly; the PyRef frees the
  // partial dict.
  PyRef kinds(PyDict_New());
  if (!kinds) return nullptr;
  for (size_t i = 0; i < kEntryKinds.size(); ++i) {
    PyRef count(to_python(log.entries_by_kind[i]));
    if (!count || PyDict_SetItemString(kinds.get(), kEntryKinds[i], count.get()) < 0) {
      return nullptr;
    }
  }
  // Any refusal other than a missing or wrong key is reported as None.
  PyObject* refusal = log.refusal == LogRefusal::kMissingKey ? to_python("missing key")
                      : log.refusal == LogRefusal::kWrongKey ? to_python("wrong key")
                                                             : Py_NewRef(Py_None);
  // first_undecodable_offset is None when nothing was undecodable, so an offset of 0 always means
  // a real undecodable record at the start.
  return DictBuilder()
      .put("file", std::string_view("wal.bin"))
      .put("present", log.present)
      .put("size", log.file_size)
      .put("records", log.records)
      .put("encrypted_records", log.encrypted)
      .set("entries", kinds.release())
      .put("undecodable", log.undecodable)
      .set("first_undecodable_offset",
           log.undecodable ? to_python(log.first_undecodable_offset) : Py_NewRef(Py_None))
      .set("first_undecodable_error", optional_text(log.first_undecodable_error))
      .put("end", end_name(log.end))
      .set("refusal", refusal)
      .put("stop_offset", log.stop_offset)
      .set("problem", optional_text(log.problem))
      .set("open_error", optional_text(log.open_error))
      .put("sound", log.sound())
      .release();
}

std::string_view other_kind_name(OtherFile::Kind kind) {
  switch (kind) {
    case OtherFile::Kind::kTemporarySnapshot:
      return "temporary snapshot";
    case OtherFile::Kind::kCorruptLogTail:
      return "corrupt log tail";
    case OtherFile::Kind::kOther:
      break;
  }
  return "other";
}

// ---- inspect_directory, describe_state ---------------------------------------------------------

PyObject* inspect_directory(PyObject*, PyObject* args, PyObject* kwargs) {
  // key_hex is optional: with "O|O" an absent key leaves key_object null, which parse_key_argument
  // treats like None.
  static const char* keywords[] = {"path", "key_hex", nullptr};
  PyObject* path_object = nullptr;
  PyObject* key_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:inspect_directory",
                                   const_cast<char**>(keywords), &path_object, &key_object)) {
    return nullptr;
  }
  std::string path;
  KeyPtr key;
  // The path is checked before the key, so a bad path is the error reported when both are bad.
  if (!parse_path_argument(path_object, &path) || !parse_key_argument(key_object, &key)) {
    return nullptr;
  }
  // The C++ inspection of the same name; it reads the files without changing any.
  auto inspected = inspect_directory(path, key.get());
  if (!inspected) return raise_error(inspected.error());

  PyRef snapshots(PyList_New(0));
  if (!snapshots) return nullptr;
  uint64_t loadable_bytes = 0;  // what opening loads, and sizes the default threshold by
  for (const SnapshotInspection& s : inspected->snapshots) {
    if (!append(snapshots.get(), snapshot_to_dict(s))) return nullptr;
    // Only loadable snapshots count: with snapshots of 10 MB and 4 MB where the second fails its
    // check, 10 MB is passed to default_checkpoint_threshold.
    if (s.loadable) loadable_bytes += s.file_size;
  }
  PyRef others(PyList_New(0));
  if (!others) return nullptr;
  // Files that are neither a snapshot nor the log, each with its size and kind.
  for (const OtherFile& f : inspected->other_files) {
    PyObject* entry = DictBuilder()
                          .put("file", std::string_view(f.file_name))
                          .put("size", f.file_size)
                          .put("kind", other_kind_name(f.kind))
                          .release();
    if (!append(others.get(), entry)) return nullptr;
  }
  // The lists are released into set, which owns them from then on, so they are freed even if an
  // earlier key already failed.
  return DictBuilder()
      .put("path", std::string_view(path))
      .set("snapshots", snapshots.release())
      .set("log", log_to_dict(inspected->log))
      .set("other_files", others.release())
      .put("default_checkpoint_threshold",
           PersistentStore::default_checkpoint_threshold(loadable_bytes))
      .release();
}

// Opens `path` read-only for one of the functions below; null with the exception set.
std::optional<ReadOnlyDatabase> open_state(PyObject* path_object, PyObject* key_object) {
  // Both arguments are parsed here so that describe_state and iter_documents report bad arguments
  // the same way.
  std::string path;
  KeyPtr key;
  if (!parse_path_argument(path_object, &path) || !parse_key_argument(key_object, &key)) {
    return std::nullopt;
  }
  // The directory is read and the collections built in memory; the key string and key object live
  // only for this call.
  auto state = open_read_only(path, key.get());
  if (!state) {
    raise_error(state.error());
    return std::nullopt;
  }
  // Moved out so that the caller owns the database, its warnings and the log summary.
  return std::move(*state);
}

PyObject* describe_state(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"path", "key_hex", nullptr};
  PyObject* path_object = nullptr;
  PyObject* key_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:describe_state", const_cast<char**>(keywords),
                                   &path_object, &key_object)) {
    return nullptr;
  }
  auto state = open_state(path_object, key_object);
  if (!state) return nullptr;
  // Sorted, so the output order is by name and not the database's own order.
  std::vector<std::string> names = state->database->collection_names();
  std::ranges::sort(names);
  PyRef collections(PyList_New(0));
  if (!collections) return nullptr;
  for (const std::string& name : names) {
    // Each name comes from collection_names of the same database, which this call alone holds.
    auto collection = state->database->get_collection(name);
    // The summary is computed under the collection's read lock and copied out before conversion.
    CollectionSummary summary =
        collection->read([](const CollectionData& data) { return summarize_collection(data); });
    if (!append(collections.get(), summary_to_dict(summary))) return nullptr;
  }
  PyRef warnings(PyList_New(0));
  if (!warnings) return nullptr;
  for (const std::string& warning : state->warnings) {
    if (!append(warnings.get(), to_python(std::string_view(warning)))) return nullptr;
  }
  // log_replayed_bytes is the valid length of the log that opening replayed.
  return DictBuilder()
      .set("collections", collections.release())
      .set("warnings", warnings.release())
      .put("log_end", end_name(state->log.end))
      .put("log_replayed_bytes", state->log.valid_length)
      .release();
}

// ---- iter_documents -----------------------------------------------------------------------

// The live documents of one collection, in internal-id (insertion) order, each as
// {"id", "text", "metadata", "embedding"}. The collection belongs to the iterator alone (it was
// read for it), so nothing else changes it while the iteration runs.
struct DocumentIterator {
  // The fields are pointers because tp_alloc zero-fills the object and runs no C++ constructor;
  // each one is created with new in iter_documents and deleted in the dealloc.
  PyObject_HEAD std::shared_ptr<Collection>* collection;
  // Index into internal_to_uuid of the next node to examine; after each result it already points
  // past the node returned.
  uint32_t next;
  bool exact_vectors;  // the vectors handed out are the stored raw ones, not decoded codes
  std::vector<std::string>* warnings;  // snapshots of other collections that opening skips
  Filter* filter;                      // null: every live document
};

// Fixed when the iterator was made, from the collection's summary.
PyObject* document_iterator_exact_vectors(PyObject* self, void*) {
  return PyBool_FromLong(reinterpret_cast<DocumentIterator*>(self)->exact_vectors);
}

// A new list on each access, copied from the stored warnings.
PyObject* document_iterator_warnings(PyObject* self, void*) {
  const auto& warnings = *reinterpret_cast<DocumentIterator*>(self)->warnings;
  PyRef list(PyList_New(0));
  if (!list) return nullptr;
  for (const std::string& warning : warnings) {
    if (!append(list.get(), to_python(std::string_view(warning)))) return nullptr;
  }
  return list.release();
}

// Both attributes are read-only: no setter is given.
PyGetSetDef document_iterator_getset[] = {
    {"exact_vectors", document_iterator_exact_vectors, nullptr,
     "Whether the embeddings are the stored raw vectors (else dequantized 8-bit codes).", nullptr},
    {"warnings", document_iterator_warnings, nullptr,
     "Snapshots that opening the directory would skip, as opening words it.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A stored 32-bit value as the Python float whose repr is the shortest decimal that reads back
// to the same 32-bit value ("0.0123" rather than "0.012299999594688416").
PyObject* float32_to_python(float value) {
  // One byte of the buffer is kept for the terminator that strtod needs.
  char text[64];
  // to_chars writes the shortest decimal that reads back to the same float; strtod then gives the
  // double nearest to that decimal, whose repr is that same short text.
  auto [end, ec] = std::to_chars(text, text + sizeof text - 1, value);
  // On a conversion error the float's exact value, widened to double, is returned instead.
  if (ec != std::errc()) return PyFloat_FromDouble(value);
  *end = '\0';
  return PyFloat_FromDouble(std::strtod(text, nullptr));
}

// Scans forward from it->next under the collection's read lock until one document qualifies, then
// builds the Python values after the lock is released.
PyObject* document_iterator_next(PyObject* self) {
  auto* it = reinterpret_cast<DocumentIterator*>(self);
  Collection& collection = **it->collection;
  DocumentPtr document;
  std::vector<float> embedding;
  collection.read([&](const CollectionData& data) {
    const auto& ids = data.internal_to_uuid;
    // The ++ runs after a match too, so for a match at node 5, next becomes 6 before the loop
    // ends.
    for (; it->next < ids.size() && !document; ++it->next) {
      const Uuid& id = ids[it->next];
      const auto found = data.find_document(id);
      // An id inserted at node 3, deleted and inserted again at node 7 maps to node 7, so it is
      // skipped at 3 and returned at 7, once.
      const uint32_t* node = data.internal_id(id);
      // A deleted id inserted again lives under its newest node only.
      if (!found || node == nullptr || *node != it->next) continue;
      // The filter is tested only on live documents at their newest node.
      if (it->filter != nullptr && !metadata_matches(found->metadata, *it->filter)) continue;
      document = share_document(*found);
      // The stored raw vector or the dequantized codes, as exact_vectors tells.
      embedding = stored_vector(data.hnsw, it->next);
    }
  });
  // Null without an exception ends the iteration; next stays at the end, so later calls end at
  // once.
  if (!document) return nullptr;  // StopIteration
  // PyList_SET_ITEM takes over each value's reference; if a conversion fails midway, the PyRef
  // frees the list together with the slots already filled.
  PyRef values(PyList_New(static_cast<Py_ssize_t>(embedding.size())));
  if (!values) return nullptr;
  for (size_t i = 0; i < embedding.size(); ++i) {
    PyObject* value = float32_to_python(embedding[i]);
    if (value == nullptr) return nullptr;
    PyList_SET_ITEM(values.get(), static_cast<Py_ssize_t>(i), value);
  }
  // document_to_dict gives id, text and metadata; the embedding is added to that dict last.
  PyRef dict(document_to_dict(*document));
  if (!dict || PyDict_SetItemString(dict.get(), "embedding", values.get()) < 0) return nullptr;
  return dict.release();
}

// Any pointer still null is deleted as a no-op.
void document_iterator_dealloc(PyObject* self) {
  auto* it = reinterpret_cast<DocumentIterator*>(self);
  // Read before tp_free, since self's memory is gone afterwards.
  PyTypeObject* type = Py_TYPE(self);
  delete it->collection;
  delete it->warnings;
  delete it->filter;
  type->tp_free(self);
  // An instance of a heap type holds a reference to its type, released here last.
  Py_DECREF(type);
}

// No tp_new and DISALLOW_INSTANTIATION: iter_documents is the only way to make one.
PyType_Slot document_iterator_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("The live documents of a collection, with their stored vectors.")},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(document_iterator_next)},
    {Py_tp_dealloc, reinterpret_cast<void*>(document_iterator_dealloc)},
    {Py_tp_getset, document_iterator_getset},
    {0, nullptr},
};

// The basic size covers the C++ fields after the object header; there are no variable-size items.
PyType_Spec document_iterator_spec = {
    "kestrine._tools.DocumentIterator",
    sizeof(DocumentIterator),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    document_iterator_slots,
};

// Made on the first PyInit__tools and kept for the process, so later inits reuse the same type.
PyObject* document_iterator_type = nullptr;

// Steps in order: name text, opening, collection look-up, filter, then the iterator, so a missing
// collection is reported before a bad filter.
PyObject* iter_documents(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"path", "collection", "key_hex", "filter", nullptr};
  PyObject* path_object = nullptr;
  PyObject* name_object = nullptr;
  PyObject* key_object = nullptr;
  PyObject* filter_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OO:iter_documents",
                                   const_cast<char**>(keywords), &path_object, &name_object,
                                   &key_object, &filter_object)) {
    return nullptr;
  }
  std::string name;
  // A name that is not text gets its error prefixed with the argument name.
  if (!to_text(name_object, &name)) {
    prefix_argument_error("collection");
    return nullptr;
  }
  auto state = open_state(path_object, key_object);
  if (!state) return nullptr;
  auto collection = state->database->get_collection(name);
  if (!collection) {
    // A collection whose snapshot cannot be read is missing for that reason: say so.
    std::string message = "collection '" + name + "' not found";
    // Only the first warning is quoted, even when it concerns another collection.
    if (!state->warnings.empty()) message += " (opening skips " + state->warnings.front() + ")";
    return raise_error(Error::not_found(message));
  }
  // Parsed after the look-up, as search parses it.
  auto filter = std::make_unique<Filter>();
  // An absent or None filter leaves no Filter at all, and a null filter passes every live
  // document.
  if (filter_object != nullptr && filter_object != Py_None) {
    if (!to_filter(filter_object, filter.get())) return nullptr;
  } else {
    filter.reset();
  }
  auto* type = reinterpret_cast<PyTypeObject*>(document_iterator_type);
  // tp_alloc zero-fills the object, so every pointer starts null until set below.
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* it = reinterpret_cast<DocumentIterator*>(self);
  // Computed once at creation, under the collection's read lock.
  it->exact_vectors = collection->read(
      [](const CollectionData& data) { return summarize_collection(data).exact_vectors; });
  // The opened database is destroyed when this returns; this shared_ptr keeps the collection alive
  // for the iterator.
  it->collection = new std::shared_ptr<Collection>(std::move(collection));
  // Moved, since the opened state is dropped at return.
  it->warnings = new std::vector<std::string>(std::move(state->warnings));
  it->filter = filter.release();
  // Iteration starts at internal id 0, in insertion order.
  it->next = 0;
  return self;
}

// ---- the module ----------------------------------------------------------------------------

PyMethodDef methods[] = {
    {"inspect_directory", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(inspect_directory)),
     METH_VARARGS | METH_KEYWORDS,
     "inspect_directory(path, key_hex=None)\n--\n\n"
     "Every file of a data directory, read the way opening reads it; changes nothing."},
    {"describe_state", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(describe_state)),
     METH_VARARGS | METH_KEYWORDS,
     "describe_state(path, key_hex=None)\n--\n\n"
     "The collections that opening the directory would give, built in memory; changes nothing."},
    {"iter_documents", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(iter_documents)),
     METH_VARARGS | METH_KEYWORDS,
     "iter_documents(path, collection, key_hex=None, filter=None)\n--\n\n"
     "The live documents of a collection with their stored vectors (those that pass the "
     "filter, when given); changes nothing."},
    {nullptr, nullptr, 0, nullptr},
};

// m_size -1: the module keeps its state in process globals, such as the iterator type, rather than
// per module.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "kestrine._tools",
    "Read-only access to a Kestrine data directory, for the command-line tool (private).",
    -1,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace kestrine::py

PyMODINIT_FUNC PyInit__tools(void) {
  using namespace kestrine::py;
  // The module is freed through its PyRef on any failure below.
  PyRef module(PyModule_Create(&module_def));
  if (!module) return nullptr;
  // A later init reuses the type made by the first one.
  if (document_iterator_type == nullptr) {
    document_iterator_type = PyType_FromSpec(&document_iterator_spec);
    if (document_iterator_type == nullptr) return nullptr;
  }
  // PyModule_AddObjectRef adds its own reference, so the global one stays held by
  // document_iterator_type.
  if (PyModule_AddObjectRef(module.get(), "DocumentIterator", document_iterator_type) < 0) {
    return nullptr;
  }
  // The log's file name, so that the command-line tool names and finds it without a copy.
  const std::string log_file_name(kestrine::kWalFileName);
  // PyModule_AddStringConstant copies the text, so the local string may go away after this call.
  if (PyModule_AddStringConstant(module.get(), "LOG_FILE_NAME", log_file_name.c_str()) < 0) {
    return nullptr;
  }
  // The lock file's name: a directory a failed first load created is removed with it.
  const std::string lock_file_name(kestrine::kLockFileName);
  if (PyModule_AddStringConstant(module.get(), "LOCK_FILE_NAME", lock_file_name.c_str()) < 0) {
    return nullptr;
  }
  // The reference goes to the import machinery.
  return module.release();
}
