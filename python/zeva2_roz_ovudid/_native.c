/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The compiled core of the Python module: every call into the library goes through here.
 *
 * The library is opened with dlopen() on the path the Python side chose, so the module has no
 * link-time dependency on it. Messages cross into Python in batches: one entry into C takes
 * what is queued for an endpoint, up to a count and a byte budget, with the GIL released while
 * the library may wait.
 *
 * Polling: each endpoint keeps the batch it took out of the ring but has not handed out yet
 * ("pending", guarded by the GIL). One thread at a time fills it ("filling", under `mutex`),
 * so the order of the ring is kept across threads.
 *
 * Callbacks: the library's delivery thread copies each message into one of its endpoint's
 * two batch buffers and waits, without the GIL, only while the one it fills is full and the
 * other is still being handed out; one drainer thread per client hands each batch to
 * on_message under one GIL acquisition. The library's own queue-full policy therefore applies
 * as it would to a slow C callback.
 *
 * asyncio: the same batch buffers, filled by the library's delivery threads, and no drainer:
 * the client's eventfd becomes readable when a buffer gets its first message or the client
 * stops, and the event loop's reader callback moves the buffers into `pending` (collect).
 *
 * Lock order: the GIL, then `lifecycle`, then `mutex`. No thread waits for the GIL while it
 * holds `mutex`, and `lifecycle` is only taken with the GIL released.
 *
 * Interpreter exit: the exit hook sets `finalizing` before it closes what is open; from then on
 * no start is accepted and no thread of the library or of this module takes the GIL again (a
 * thread that takes it while the interpreter finalises is ended with pthread_exit).
 *
 * The module's state is process-wide, and the library's threads call into the one interpreter
 * that made the client: the module refuses to be imported in a sub-interpreter.
 */
#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <dlfcn.h>
#include <errno.h>
#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include "zeva2_roz_ovudid.h"

/* CPython's slot tables hold functions as void pointers; ISO C has no such conversion. */
#define AS_SLOT(function) (__extension__(void*)(function))
#define FROM_SLOT(type, pointer) (__extension__(type)(pointer))
/* Through void (*)(void), the one cast that tells the compiler the mismatch is meant. */
#define AS_METHOD(function) ((PyCFunction)(void (*)(void))(function))

/* A batch: enough for 1024 small messages and at least 256 of the largest. */
#define BATCH_MESSAGES 1024u
#define BATCH_BYTES (256u * 1024u)
/* The longest single wait in the library while a Python thread waits: a signal (Ctrl-C) is
 * handled, and a close from another thread noticed, within this time. */
#define WAIT_SLICE_MS 100
#define MAX_ENDPOINTS 3u

/* ----- the library's functions ---------------------------------------------------------- */

typedef struct {
  uint32_t (*get_abi_version)(void);
  const char* (*result_string)(z2_ezovev_result);
  void (*config_init)(z2_ezovev_config*);
  void (*endpoint_config_init)(z2_ezovev_endpoint_config*);
  z2_ezovev_result (*create)(const z2_ezovev_config*, z2_ezovev**);
  z2_ezovev_result (*start)(z2_ezovev*);
  z2_ezovev_result (*stop)(z2_ezovev*);
  z2_ezovev_result (*destroy)(z2_ezovev*);
  z2_ezovev_result (*read)(z2_ezovev*, uint32_t, uint8_t*, uint32_t, uint32_t*, uint32_t);
  void (*stats_init)(z2_ezovev_stats*);
  z2_ezovev_result (*get_stats)(z2_ezovev*, uint32_t, z2_ezovev_stats*);
  uint32_t (*copy_last_error)(z2_ezovev*, char*, uint32_t);
  /* Since 1.1, and looked up apart from the twelve so that a 1.0 library still loads: null
   * on a library without TLS. */
  void (*tls_config_init)(z2_ezovev_tls_config*);
  z2_ezovev_result (*create_tls)(const z2_ezovev_config*, const z2_ezovev_tls_config* const*,
                                 z2_ezovev**, char*, uint32_t);
} Functions;

static const struct {
  const char* name;
  size_t offset;
} function_names[] = {
    {"z2_ezovev_get_abi_version", offsetof(Functions, get_abi_version)},
    {"z2_ezovev_result_string", offsetof(Functions, result_string)},
    {"z2_ezovev_config_init", offsetof(Functions, config_init)},
    {"z2_ezovev_endpoint_config_init", offsetof(Functions, endpoint_config_init)},
    {"z2_ezovev_create", offsetof(Functions, create)},
    {"z2_ezovev_start", offsetof(Functions, start)},
    {"z2_ezovev_stop", offsetof(Functions, stop)},
    {"z2_ezovev_destroy", offsetof(Functions, destroy)},
    {"z2_ezovev_read", offsetof(Functions, read)},
    {"z2_ezovev_stats_init", offsetof(Functions, stats_init)},
    {"z2_ezovev_get_stats", offsetof(Functions, get_stats)},
    {"z2_ezovev_copy_last_error", offsetof(Functions, copy_last_error)},
};

/* ----- module-wide state ----------------------------------------------------------------- */

static PyObject* library_type;
static PyObject* client_type;
static PyObject* iterator_type;
/* error_factory(operation, code, result_text, last_error) -> exception instance */
static PyObject* error_factory;
/* argument_checker(client_ids, client_id, timeout) -> (client_id, timeout_ms): the Python
 * checks, called only for what the fast checks here do not take; they raise the precise error. */
static PyObject* argument_checker;
/* thread_namer(name): names threading's record of a thread of the library or of this module. */
static PyObject* thread_namer;

/* Set once by the exit hook, never cleared. */
static int finalizing;
/* The client whose state or log thunk runs on this thread: its stop waits for this thread. */
static _Thread_local const void* thunk_client;
/* threading's record of this thread carries its name. */
static _Thread_local int thread_named;

/* Raised by every method of a client inherited through fork(). Written only in the child,
 * while it has one thread. */
static unsigned long fork_generation;
static void after_fork_in_child(void) {
  ++fork_generation;
}

static int64_t monotonic_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

static void deadline_in(struct timespec* deadline, int64_t ms) {
  clock_gettime(CLOCK_MONOTONIC, deadline);
  deadline->tv_sec += (time_t)(ms / 1000);
  deadline->tv_nsec += (long)(ms % 1000) * 1000000L;
  if (deadline->tv_nsec >= 1000000000L) {
    deadline->tv_sec += 1;
    deadline->tv_nsec -= 1000000000L;
  }
}

static void init_condition(pthread_cond_t* condition) {
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(condition, &attributes);
  pthread_condattr_destroy(&attributes);
}

/* ----- Library ---------------------------------------------------------------------------- */

typedef struct {
  PyObject_HEAD void* dl; /* never closed: clients made from it may outlive the object */
  Functions fn;
  int bound; /* every function resolved and the records checked */
} LibraryObject;

static int resolve(LibraryObject* self, size_t index) {
  void* symbol = dlsym(self->dl, function_names[index].name);
  if (symbol == NULL) {
    PyErr_Format(PyExc_LookupError, "does not export %s", function_names[index].name);
    return -1;
  }
  /* Through memcpy: C has no cast from an object pointer to a function pointer. */
  memcpy((char*)&self->fn + function_names[index].offset, &symbol, sizeof symbol);
  return 0;
}

static PyObject* library_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static char* keywords[] = {"path", NULL};
  PyObject* path_object;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&:Library", keywords, PyUnicode_FSConverter,
                                   &path_object))
    return NULL;
  void* dl = dlopen(PyBytes_AsString(path_object), RTLD_NOW | RTLD_LOCAL);
  Py_DECREF(path_object);
  if (dl == NULL) {
    const char* reason = dlerror();
    PyErr_SetString(PyExc_OSError, reason ? reason : "dlopen failed");
    return NULL;
  }
  allocfunc alloc = FROM_SLOT(allocfunc, PyType_GetSlot(type, Py_tp_alloc));
  LibraryObject* self = (LibraryObject*)alloc(type, 0);
  if (self == NULL) return NULL;
  self->dl = dl;
  /* The ABI first: a library of another ABI may lack or change the other functions. */
  if (resolve(self, 0) < 0) {
    Py_DECREF(self);
    return NULL;
  }
  return (PyObject*)self;
}

static PyObject* library_abi_version(PyObject* self, void* closure) {
  (void)closure;
  return PyLong_FromUnsignedLong(((LibraryObject*)self)->fn.get_abi_version());
}

/* A record's init function may write as many bytes as its own version of the record has, so
 * it first runs on a scratch buffer this large. */
#define SCRATCH_BYTES 4096

static int check_record(const char* name, void (*init)(void*), size_t expected) {
  _Alignas(16) unsigned char scratch[SCRATCH_BYTES];
  memset(scratch, 0, sizeof scratch);
  init(scratch);
  uint32_t written;
  memcpy(&written, scratch, sizeof written);
  if (written != expected) {
    PyErr_Format(PyExc_LookupError, "makes %s %u bytes, this module %u", name, (unsigned)written,
                 (unsigned)expected);
    return -1;
  }
  return 0;
}

static PyObject* library_bind(PyObject* object, PyObject* unused) {
  (void)unused;
  LibraryObject* self = (LibraryObject*)object;
  if (self->bound) Py_RETURN_NONE;
  for (size_t i = 1; i < sizeof function_names / sizeof function_names[0]; ++i)
    if (resolve(self, i) < 0) return NULL;
  void (*init)(void*);
  memcpy(&init, &self->fn.endpoint_config_init, sizeof init);
  if (check_record("z2_ezovev_endpoint_config", init, sizeof(z2_ezovev_endpoint_config)) < 0)
    return NULL;
  memcpy(&init, &self->fn.config_init, sizeof init);
  if (check_record("z2_ezovev_config", init, sizeof(z2_ezovev_config)) < 0) return NULL;
  memcpy(&init, &self->fn.stats_init, sizeof init);
  if (check_record("z2_ezovev_stats", init, sizeof(z2_ezovev_stats)) < 0) return NULL;
  void* tls_init = dlsym(self->dl, "z2_ezovev_tls_config_init");
  void* create_tls = dlsym(self->dl, "z2_ezovev_create_tls");
  if (tls_init != NULL && create_tls != NULL) {
    memcpy(&init, &tls_init, sizeof init);
    if (check_record("z2_ezovev_tls_config", init, sizeof(z2_ezovev_tls_config)) < 0) return NULL;
    memcpy(&self->fn.tls_config_init, &tls_init, sizeof tls_init);
    memcpy(&self->fn.create_tls, &create_tls, sizeof create_tls);
  }
  self->bound = 1;
  Py_RETURN_NONE;
}

/* For the tests: makes the object behave as a library older than 1.1. */
static PyObject* library_forget_tls(PyObject* object, PyObject* unused) {
  (void)unused;
  LibraryObject* self = (LibraryObject*)object;
  self->fn.tls_config_init = NULL;
  self->fn.create_tls = NULL;
  Py_RETURN_NONE;
}

static PyObject* library_has_tls(PyObject* self, void* closure) {
  (void)closure;
  return PyBool_FromLong(((LibraryObject*)self)->fn.create_tls != NULL);
}

static PyObject* library_result_string(PyObject* object, PyObject* code_object) {
  LibraryObject* self = (LibraryObject*)object;
  long code = PyLong_AsLong(code_object);
  if (code == -1 && PyErr_Occurred()) return NULL;
  if (!self->bound) return PyUnicode_FromString("unknown result");
  const char* text = self->fn.result_string((z2_ezovev_result)code);
  return PyUnicode_DecodeUTF8(text, (Py_ssize_t)strlen(text), "replace");
}

static void library_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  freefunc free_function = FROM_SLOT(freefunc, PyType_GetSlot(type, Py_tp_free));
  free_function(self);
  Py_DECREF(type);
}

static PyMethodDef library_methods[] = {
    {"bind", library_bind, METH_NOARGS,
     "Resolves the other functions and checks the records' sizes."},
    {"result_string", library_result_string, METH_O, "The library's text of a result code."},
    {"_forget_tls", library_forget_tls, METH_NOARGS,
     "For tests: forgets the TLS functions, as on a library older than 1.1."},
    {NULL, NULL, 0, NULL},
};

static PyGetSetDef library_getset[] = {
    {"abi_version", library_abi_version, NULL, "The ABI the library implements.", NULL},
    {"has_tls", library_has_tls, NULL, "Whether the library has TLS (1.1 and later).", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

static PyType_Slot library_slots[] = {
    {Py_tp_new, AS_SLOT(library_new)},
    {Py_tp_dealloc, AS_SLOT(library_dealloc)},
    {Py_tp_methods, library_methods},
    {Py_tp_getset, library_getset},
    {Py_tp_doc, "One dlopen()ed copy of the library."},
    {0, NULL},
};

static PyType_Spec library_spec = {"zeva2_roz_ovudid._native.Library", sizeof(LibraryObject), 0,
                                   Py_TPFLAGS_DEFAULT, library_slots};

/* ----- Client ---------------------------------------------------------------------------- */

/* Messages copied out of the library, one after the other, with their lengths. */
typedef struct {
  uint32_t count, used;
  uint32_t lengths[BATCH_MESSAGES];
  uint8_t* data; /* BATCH_BYTES + Z2_EZOVEV_MAX_PAYLOAD */
} Batch;

typedef struct {
  uint32_t client_id;
  PyObject* id_object; /* client_id as an int, passed to on_message */

  /* Polling: messages out of the ring, not yet handed out; GIL. */
  PyObject** pending;
  size_t pending_head, pending_tail, pending_capacity;

  /* Polling: batches[0], owned by the thread that set `filling`. Callbacks and asyncio: the
   * delivery thread writes batches[fill] while the other one is handed out, so that neither
   * side waits for the other while both have work; counts, `fill` and `handing` under
   * `mutex`. */
  int filling;
  Batch batches[2];
  uint32_t fill;        /* the batch the delivery thread writes */
  Batch* handing;       /* the batch being handed out, or NULL */
  pthread_cond_t space; /* a producer waits here while both batches are in use */
  /* asyncio: the one message a delivery thread holds when a stop finds both batches full and
   * no task collecting; handed out after them. */
  uint32_t spare_length;
  int spare_used;
  uint8_t spare[Z2_EZOVEV_MAX_PAYLOAD];
} Endpoint;

static int fits(const Batch* batch, uint32_t length) {
  return batch->count < BATCH_MESSAGES && batch->used + length <= BATCH_BYTES;
}

/* The batch to hand out next, the older first, now marked as being handed out; NULL when
 * there is none or one is being handed out. `mutex` held. */
static Batch* take_ready_batch(Endpoint* endpoint) {
  if (endpoint->handing != NULL) return NULL;
  Batch* older = &endpoint->batches[endpoint->fill ^ 1u];
  Batch* current = &endpoint->batches[endpoint->fill];
  if (older->count == 0) {
    if (current->count == 0) return NULL;
    /* The delivery thread goes on in the empty one meanwhile. */
    endpoint->fill ^= 1u;
    older = current;
  }
  endpoint->handing = older;
  return older;
}

/* Empties the batch that was handed out. `mutex` held. */
static void release_batch(Endpoint* endpoint) {
  endpoint->handing->count = endpoint->handing->used = 0;
  endpoint->handing = NULL;
  pthread_cond_broadcast(&endpoint->space);
}

static int has_ready_batch(const Endpoint* endpoint) {
  return endpoint->handing == NULL &&
         (endpoint->batches[0].count > 0 || endpoint->batches[1].count > 0 || endpoint->spare_used);
}

typedef struct {
  PyObject_HEAD LibraryObject* library;
  const Functions* fn;
  z2_ezovev* handle; /* NULL once destroyed; set and cleared with the GIL held */
  unsigned long generation;
  PyObject* weakrefs;

  pthread_mutex_t lifecycle; /* start, stop and close, one at a time */
  pthread_mutex_t mutex;
  pthread_cond_t changed; /* calls, closing, filling */
  pthread_cond_t ready;   /* the drainer waits here for a batch or quit */
  uint32_t calls;         /* library calls in flight that use the handle; mutex */
  int closing;            /* mutex */

  /* Flags read without the mutex by the library's threads; __atomic. */
  int halted;   /* callbacks are no longer called */
  int stopping; /* a stop runs: a halted client's producers drop instead of waiting */
  int quit;     /* the drainer ends once the buffers are handed out; mutex */

  int discard;    /* close() has begun: no on_message call starts; __atomic */
  int destroyed;  /* the handle is destroyed (it may still be non-NULL until published); __atomic */
  uint32_t stops; /* library stops in flight; mutex */
  int closer;     /* a close runs, until it has published its outcome; mutex */

  int callback_mode;
  int async_mode;      /* for asyncio: messages are collected on the event loop's thread */
  int event_fd;        /* async_mode: readable once a batch or a stop is to be seen; else -1 */
  int running;         /* async_mode: started and not yet stopped; __atomic */
  int armed;           /* async_mode: a task awaits, so a batch's first message signals; mutex */
  int drainer_running; /* lifecycle */
  pthread_t drainer;

  PyObject* on_message;
  PyObject* on_state;
  PyObject* on_log;
  PyObject* on_error; /* on_error(kind, exception) for an ordinary callback exception */
  PyObject* fatal;    /* a SystemExit or KeyboardInterrupt a callback raised; GIL */
  PyObject* final_stats;

  PyObject* ids; /* the endpoints' client ids, a tuple for argument_checker */
  uint32_t endpoint_count;
  uint32_t next_endpoint; /* the drainer's round robin; mutex */
  Endpoint endpoints[MAX_ENDPOINTS];
} ClientObject;

static int is_forked(const ClientObject* self) {
  return self->generation != fork_generation;
}

static int load_flag(const int* flag) {
  return __atomic_load_n(flag, __ATOMIC_ACQUIRE);
}
static void store_flag(int* flag, int value) {
  __atomic_store_n(flag, value, __ATOMIC_RELEASE);
}

static int on_drainer_thread(ClientObject* self) {
  return load_flag(&self->drainer_running) && pthread_equal(pthread_self(), self->drainer);
}

static Endpoint* find_endpoint(ClientObject* self, uint32_t client_id) {
  for (uint32_t i = 0; i < self->endpoint_count; ++i)
    if (self->endpoints[i].client_id == client_id) return &self->endpoints[i];
  return NULL;
}

/* ----- errors ----- */

/* Counts a call if the handle is open and not closing; 1 if it did. */
static int hold(ClientObject* self) {
  pthread_mutex_lock(&self->mutex);
  int open = self->handle != NULL && !self->closing && !is_forked(self);
  if (open) ++self->calls;
  pthread_mutex_unlock(&self->mutex);
  return open;
}

static void leave(ClientObject* self) {
  pthread_mutex_lock(&self->mutex);
  if (--self->calls == 0) pthread_cond_broadcast(&self->changed);
  pthread_mutex_unlock(&self->mutex);
}

/* The client's last-error text; empty once it is closing, when the handle may be going. */
static PyObject* last_error_text(ClientObject* self) {
  if (is_forked(self) || !hold(self)) return PyUnicode_FromString("");
  uint32_t size = 256;
  PyObject* text = NULL;
  for (;;) {
    char* buffer = PyMem_Malloc(size);
    if (buffer == NULL) {
      PyErr_NoMemory();
      break;
    }
    uint32_t needed = self->fn->copy_last_error(self->handle, buffer, size);
    if (needed <= size) text = PyUnicode_DecodeUTF8(buffer, (Py_ssize_t)strlen(buffer), "replace");
    PyMem_Free(buffer);
    if (needed <= size) break;
    size = needed;
  }
  leave(self);
  return text;
}

/* Sets the module's exception for a result code (Stopped for Z2_EZOVEV_STOPPED). */
static void set_result_error(ClientObject* self, const char* operation, z2_ezovev_result code) {
  if (error_factory == NULL) {
    PyErr_SetString(PyExc_RuntimeError, "zeva2_roz_ovudid._native has no error factory");
    return;
  }
  const char* text = self->fn->result_string(code);
  PyObject* last = last_error_text(self);
  if (last == NULL) return;
  PyObject* error = PyObject_CallFunction(error_factory, "sisO", operation, (int)code, text, last);
  Py_DECREF(last);
  if (error != NULL) {
    PyErr_SetObject((PyObject*)Py_TYPE(error), error);
    Py_DECREF(error);
  }
}

/* Raises, once, the SystemExit or KeyboardInterrupt a callback raised: a new one of the same
 * type, caused by the original and its traceback. */
static int raise_fatal(ClientObject* self) {
  if (self->fatal == NULL) return 0;
  PyObject* original = self->fatal;
  self->fatal = NULL;
  PyObject* args = PyObject_GetAttrString(original, "args");
  PyObject* error = args ? PyObject_Call((PyObject*)Py_TYPE(original), args, NULL) : NULL;
  Py_XDECREF(args);
  if (error == NULL) {
    Py_DECREF(original);
    return -1;
  }
  PyException_SetCause(error, original); /* steals original */
  PyErr_SetObject((PyObject*)Py_TYPE(error), error);
  Py_DECREF(error);
  return -1;
}

enum { ENTER_OK = 0, ENTER_ERROR = -1, ENTER_CLOSED = -2 };

/* Counts a call that uses the handle, so that close waits for it. GIL held. */
static int enter(ClientObject* self) {
  if (is_forked(self)) {
    PyErr_SetString(PyExc_RuntimeError,
                    "this client was made before os.fork() in the parent process; a forked "
                    "child cannot use it: make a new Client in the child");
    return ENTER_ERROR;
  }
  if (raise_fatal(self) < 0) return ENTER_ERROR;
  return hold(self) ? ENTER_OK : ENTER_CLOSED;
}

/* Raises what makes every call fail before anything is handed out: a fork, or a fatal
 * exception of a callback. */
static int usable(ClientObject* self) {
  if (!is_forked(self) && self->fatal == NULL) return 0;
  int entered = enter(self);
  if (entered == ENTER_OK) leave(self);
  return entered == ENTER_ERROR ? -1 : 0;
}

static int enter_or_raise(ClientObject* self) {
  int entered = enter(self);
  if (entered == ENTER_CLOSED) PyErr_SetString(PyExc_ValueError, "the client is closed");
  return entered;
}

/* ----- callbacks ----- */

/* Called with the GIL held and an exception set by a callback of `kind`. */
static void callback_failed(ClientObject* self, const char* kind) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != NULL && value != NULL) PyException_SetTraceback(value, traceback);
  if (PyErr_GivenExceptionMatches(type, PyExc_Exception)) {
    if (self->on_error != NULL && value != NULL) {
      PyObject* result = PyObject_CallFunction(self->on_error, "sO", kind, value);
      if (result == NULL) PyErr_Clear(); /* a broken logging set-up must not stop delivery */
      Py_XDECREF(result);
    }
    Py_XDECREF(value);
  } else {
    /* SystemExit, KeyboardInterrupt: delivery stops; the next call raises it. */
    if (self->fatal == NULL)
      self->fatal = value;
    else
      Py_XDECREF(value);
    store_flag(&self->halted, 1);
    pthread_mutex_lock(&self->mutex);
    pthread_cond_broadcast(&self->ready);
    pthread_mutex_unlock(&self->mutex);
  }
  Py_XDECREF(type);
  Py_XDECREF(traceback);
}

/* Makes the client's eventfd readable; a counter that is already set stays set. */
static void signal_event(ClientObject* self) {
  uint64_t one = 1;
  ssize_t written = write(self->event_fd, &one, sizeof one);
  (void)written; /* EAGAIN: it is readable already */
}

/* Names threading's record of the calling thread after its system name, once. GIL held. */
static void name_thread(void) {
  if (thread_named) return;
  thread_named = 1;
  char name[16] = "";
  if (thread_namer == NULL || pthread_getname_np(pthread_self(), name, sizeof name) != 0) return;
  PyObject* result = PyObject_CallFunction(thread_namer, "s", name);
  if (result == NULL) PyErr_Clear(); /* a name is no reason to lose an event */
  Py_XDECREF(result);
}

/* Takes the GIL on a library thread; 0, without it, once the interpreter exits. */
static int take_gil(PyGILState_STATE* gil) {
  if (load_flag(&finalizing)) return 0;
  *gil = PyGILState_Ensure();
  name_thread();
  return 1;
}

static void message_thunk(void* user_data, uint32_t client_id, const uint8_t* data,
                          uint32_t length) {
  ClientObject* self = user_data;
  Endpoint* endpoint = find_endpoint(self, client_id);
  if (endpoint == NULL || load_flag(&self->discard)) return;
  pthread_mutex_lock(&self->mutex);
  Batch* batch = &endpoint->batches[endpoint->fill];
  /* After the spare nothing is written until it is handed out: the order stays. */
  while (endpoint->spare_used || !fits(batch, length)) {
    Batch* other = &endpoint->batches[endpoint->fill ^ 1u];
    if (!endpoint->spare_used && other->count == 0 && endpoint->handing != other) {
      endpoint->fill ^= 1u;
      batch = other;
      continue;
    }
    if (self->async_mode && load_flag(&self->stopping) && !endpoint->spare_used) {
      /* The event loop may be the thread that waits for this stop: nobody collects now. */
      memcpy(endpoint->spare, data, length);
      endpoint->spare_length = length;
      endpoint->spare_used = 1;
      pthread_mutex_unlock(&self->mutex);
      return;
    }
    if ((load_flag(&self->halted) && load_flag(&self->stopping)) || load_flag(&self->discard) ||
        (self->async_mode && load_flag(&self->stopping))) {
      /* Nobody will hand it out, and the stop must not wait for that. */
      pthread_mutex_unlock(&self->mutex);
      return;
    }
    pthread_cond_wait(&endpoint->space, &self->mutex);
    batch = &endpoint->batches[endpoint->fill];
  }
  memcpy(batch->data + batch->used, data, length);
  batch->lengths[batch->count++] = length;
  batch->used += length;
  int first = batch->count == 1;
  if (first) pthread_cond_signal(&self->ready);
  /* A system call only when a task awaits: a busy loop takes the batches as they come. */
  int wake = first && self->armed;
  if (wake) self->armed = 0;
  pthread_mutex_unlock(&self->mutex);
  if (wake) signal_event(self);
}

static void state_thunk(void* user_data, uint32_t client_id, uint32_t state, int32_t code) {
  ClientObject* self = user_data;
  PyGILState_STATE gil;
  if (load_flag(&self->halted) || !take_gil(&gil)) return;
  thunk_client = self;
  PyObject* result = PyObject_CallFunction(self->on_state, "kki", (unsigned long)client_id,
                                           (unsigned long)state, (int)code);
  if (result == NULL)
    callback_failed(self, "state");
  else
    Py_DECREF(result);
  thunk_client = NULL;
  PyGILState_Release(gil);
}

static void log_thunk(void* user_data, uint32_t client_id, uint32_t level, const char* text) {
  ClientObject* self = user_data;
  PyGILState_STATE gil;
  if (load_flag(&self->halted) || !take_gil(&gil)) return;
  thunk_client = self;
  PyObject* line = PyUnicode_DecodeUTF8(text, (Py_ssize_t)strlen(text), "replace");
  PyObject* result = line ? PyObject_CallFunction(self->on_log, "kkO", (unsigned long)client_id,
                                                  (unsigned long)level, line)
                          : NULL;
  Py_XDECREF(line);
  if (result == NULL)
    callback_failed(self, "log");
  else
    Py_DECREF(result);
  thunk_client = NULL;
  PyGILState_Release(gil);
}

/* Hands one endpoint's batch to on_message. GIL held. */
static void deliver(ClientObject* self, Endpoint* endpoint, const Batch* batch) {
  uint32_t offset = 0;
  for (uint32_t i = 0; i < batch->count && !load_flag(&self->halted) && !load_flag(&self->discard);
       ++i) {
    uint32_t length = batch->lengths[i];
    PyObject* message =
        PyBytes_FromStringAndSize((const char*)batch->data + offset, (Py_ssize_t)length);
    offset += length;
    PyObject* result =
        message ? PyObject_CallFunctionObjArgs(self->on_message, endpoint->id_object, message, NULL)
                : NULL;
    Py_XDECREF(message);
    if (result == NULL)
      callback_failed(self, "message");
    else
      Py_DECREF(result);
  }
}

static Endpoint* next_batch(ClientObject* self) {
  for (uint32_t n = 0; n < self->endpoint_count; ++n) {
    Endpoint* endpoint = &self->endpoints[(self->next_endpoint + n) % self->endpoint_count];
    if (has_ready_batch(endpoint)) {
      self->next_endpoint = (self->next_endpoint + n + 1) % self->endpoint_count;
      return endpoint;
    }
  }
  return NULL;
}

/* The drainer's name, as `top -H` and threading show it. */
#define DRAINER_NAME "z2-py-deliver"

/* Whether the drainer hands batches out now: not once callbacks halted or close() began. */
static int delivering(ClientObject* self) {
  return !load_flag(&self->halted) && !load_flag(&self->discard);
}

static void* drainer_main(void* argument) {
  ClientObject* self = argument;
  pthread_setname_np(pthread_self(), DRAINER_NAME);
  PyGILState_STATE gil;
  /* Without the GIL once the interpreter exits: what is buffered is dropped. */
  int python = take_gil(&gil);
  PyThreadState* thread = python ? PyEval_SaveThread() : NULL;
  pthread_mutex_lock(&self->mutex);
  for (;;) {
    Endpoint* endpoint = NULL;
    for (;;) {
      if (delivering(self)) endpoint = next_batch(self);
      if (endpoint != NULL || self->quit) break;
      pthread_cond_wait(&self->ready, &self->mutex);
    }
    if (endpoint == NULL) break;
    Batch* batch = take_ready_batch(endpoint);
    pthread_mutex_unlock(&self->mutex);
    if (python && !load_flag(&finalizing)) {
      PyEval_RestoreThread(thread);
      deliver(self, endpoint, batch);
      thread = PyEval_SaveThread();
    }
    pthread_mutex_lock(&self->mutex);
    release_batch(endpoint);
  }
  pthread_mutex_unlock(&self->mutex);
  if (python && !load_flag(&finalizing)) {
    PyEval_RestoreThread(thread);
    PyGILState_Release(gil);
  }
  return NULL;
}

/* ----- creation ----- */

typedef struct {
  const char* name;
  size_t offset;
  int is_signed;
} Tuning;

#define TUNING(field, is_signed) \
  { #field, offsetof(z2_ezovev_config, field), is_signed }
static const Tuning tuning_fields[] = {
    TUNING(queue_capacity_messages, 0), TUNING(queue_full_policy, 0),
    TUNING(receive_chunk_bytes, 0),     TUNING(socket_receive_buffer_bytes, 1),
    TUNING(connect_timeout_ms, 0),      TUNING(token_send_timeout_ms, 0),
    TUNING(poll_interval_ms, 0),        TUNING(reconnect_initial_delay_ms, 0),
    TUNING(reconnect_max_delay_ms, 0),  TUNING(stable_connection_ms, 0),
    TUNING(keepalive_idle_ms, 0),       TUNING(keepalive_interval_ms, 0),
    TUNING(keepalive_probe_count, 0),
};
#undef TUNING

/* A value the field's C type cannot hold is refused: the library checks the documented
 * ranges, but only of what reaches it. */
static int set_tuning(z2_ezovev_config* config, PyObject* name, PyObject* value) {
  const char* text = PyUnicode_AsUTF8AndSize(name, NULL);
  if (text == NULL) return -1;
  for (size_t i = 0; i < sizeof tuning_fields / sizeof tuning_fields[0]; ++i) {
    if (strcmp(text, tuning_fields[i].name) != 0) continue;
    if (PyBool_Check(value) || !PyLong_Check(value)) {
      PyErr_Format(PyExc_TypeError, "%s must be an int, not %R", text, value);
      return -1;
    }
    long long number = PyLong_AsLongLong(value);
    long long low = tuning_fields[i].is_signed ? INT32_MIN : 0;
    long long high = tuning_fields[i].is_signed ? INT32_MAX : UINT32_MAX;
    if ((number == -1 && PyErr_Occurred()) || number < low || number > high) {
      PyErr_Clear();
      PyErr_Format(PyExc_ValueError, "%s must be within %lld to %lld, not %R", text, low, high,
                   value);
      return -1;
    }
    char* field = (char*)config + tuning_fields[i].offset;
    if (tuning_fields[i].is_signed) {
      int32_t stored = (int32_t)number;
      memcpy(field, &stored, sizeof stored);
    } else {
      uint32_t stored = (uint32_t)number;
      memcpy(field, &stored, sizeof stored);
    }
    return 0;
  }
  PyErr_Format(PyExc_TypeError, "unknown configuration value %s", text);
  return -1;
}

static int set_callable(PyObject** slot, PyObject* value) {
  if (value == Py_None) return 0;
  Py_INCREF(value);
  *slot = value;
  return 0;
}

static void free_endpoints(ClientObject* self) {
  for (uint32_t i = 0; i < self->endpoint_count; ++i) {
    Endpoint* endpoint = &self->endpoints[i];
    for (size_t n = endpoint->pending_head; n < endpoint->pending_tail; ++n)
      Py_DECREF(endpoint->pending[n]);
    PyMem_Free(endpoint->pending);
    free(endpoint->batches[0].data);
    free(endpoint->batches[1].data);
    Py_CLEAR(endpoint->id_object);
    if (!is_forked(self)) pthread_cond_destroy(&endpoint->space);
  }
  self->endpoint_count = 0;
}

/* One PEM text or pin, read in place: None, a str (its UTF-8 form, which for the ASCII of a
 * PEM text is the str's own storage) or a bytes-like object. No copy is made, so none is
 * left to clear. */
typedef struct {
  Py_buffer view;
  int held;
} Held;

static int read_in_place(PyObject* object, Held* held, const uint8_t** data, uint32_t* length) {
  *data = NULL;
  *length = 0;
  if (object == Py_None) return 0;
  Py_ssize_t size;
  if (PyUnicode_Check(object)) {
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    if (text == NULL) return -1;
    *data = (const uint8_t*)text;
  } else {
    if (PyObject_GetBuffer(object, &held->view, PyBUF_SIMPLE) < 0) return -1;
    held->held = 1;
    size = held->view.len;
    *data = held->view.buf;
  }
  if (size > UINT32_MAX) {
    PyErr_SetString(PyExc_ValueError, "PEM text too long");
    return -1;
  }
  *length = (uint32_t)size;
  return 0;
}

/* Fills `record` from (flags, server_name, ca_pem, cert_pem, key_pem, pin_sha256). */
static int fill_tls(const Functions* fn, PyObject* fields, z2_ezovev_tls_config* record,
                    Held held[4]) {
  unsigned int flags;
  PyObject *server_name, *ca, *cert, *key, *pin;
  if (!PyArg_ParseTuple(fields, "IOOOOO;TLS fields", &flags, &server_name, &ca, &cert, &key, &pin))
    return -1;
  fn->tls_config_init(record);
  record->flags = flags;
  if (server_name != Py_None) {
    record->server_name = PyUnicode_AsUTF8AndSize(server_name, NULL);
    if (record->server_name == NULL) return -1;
  }
  uint32_t pin_length;
  const uint8_t* pin_data;
  if (read_in_place(ca, &held[0], &record->ca_pem, &record->ca_pem_length) < 0 ||
      read_in_place(cert, &held[1], &record->cert_pem, &record->cert_pem_length) < 0 ||
      read_in_place(key, &held[2], &record->key_pem, &record->key_pem_length) < 0 ||
      read_in_place(pin, &held[3], &pin_data, &pin_length) < 0)
    return -1;
  if (pin_data != NULL) {
    if (pin_length != sizeof record->pin_sha256) {
      PyErr_SetString(PyExc_ValueError, "pin_sha256 must be 32 bytes");
      return -1;
    }
    memcpy(record->pin_sha256, pin_data, sizeof record->pin_sha256);
  }
  return 0;
}

/* Raises the ClientError of a failed create, with the library's text about it. */
static void set_create_error(const Functions* fn, z2_ezovev_result code, const char* reason) {
  if (error_factory == NULL) {
    PyErr_SetString(PyExc_RuntimeError, "zeva2_roz_ovudid._native has no error factory");
    return;
  }
  PyObject* error = PyObject_CallFunction(error_factory, "sisz", "create", (int)code,
                                          fn->result_string(code), reason);
  if (error != NULL) {
    PyErr_SetObject((PyObject*)Py_TYPE(error), error);
    Py_DECREF(error);
  }
}

/* Client(library, endpoints, tuning, on_message, on_state, on_log, on_error)
 * endpoints: a sequence of (client_id, host, port, token[, tls]), tls None or the fields of
 * fill_tls() */
static PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static char* keywords[] = {"library", "endpoints", "tuning",       "on_message", "on_state",
                             "on_log",  "on_error",  "asynchronous", NULL};
  PyObject *library, *endpoints, *tuning, *on_message, *on_state, *on_log, *on_error;
  int asynchronous = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!OO!OOOO|p:Client", keywords, library_type,
                                   &library, &endpoints, &PyDict_Type, &tuning, &on_message,
                                   &on_state, &on_log, &on_error, &asynchronous))
    return NULL;
  if (asynchronous && on_message != Py_None) {
    PyErr_SetString(PyExc_ValueError, "a client for asyncio takes no on_message");
    return NULL;
  }
  LibraryObject* lib = (LibraryObject*)library;
  if (!lib->bound) {
    PyErr_SetString(PyExc_ValueError, "the library is not bound");
    return NULL;
  }
  PyObject* sequence = PySequence_List(endpoints);
  if (sequence == NULL) return NULL;
  Py_ssize_t count = PyList_Size(sequence);
  if (count < 1 || count > (Py_ssize_t)MAX_ENDPOINTS) {
    Py_DECREF(sequence);
    PyErr_Format(PyExc_ValueError, "a client has 1 to 3 endpoints, not %zd", count);
    return NULL;
  }

  allocfunc alloc = FROM_SLOT(allocfunc, PyType_GetSlot(type, Py_tp_alloc));
  ClientObject* self = (ClientObject*)alloc(type, 0);
  if (self == NULL) {
    Py_DECREF(sequence);
    return NULL;
  }
  Py_INCREF(library);
  self->library = lib;
  self->fn = &lib->fn;
  self->generation = fork_generation;
  pthread_mutex_init(&self->lifecycle, NULL);
  pthread_mutex_init(&self->mutex, NULL);
  init_condition(&self->changed);
  init_condition(&self->ready);
  self->callback_mode = on_message != Py_None;
  self->async_mode = asynchronous;
  self->event_fd = -1;
  if (asynchronous) {
    self->event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (self->event_fd < 0) {
      PyErr_SetFromErrno(PyExc_OSError);
      Py_DECREF(self);
      Py_DECREF(sequence);
      return NULL;
    }
  }
  set_callable(&self->on_message, on_message);
  set_callable(&self->on_state, on_state);
  set_callable(&self->on_log, on_log);
  set_callable(&self->on_error, on_error);

  z2_ezovev_config config;
  z2_ezovev_endpoint_config records[MAX_ENDPOINTS];
  Py_buffer tokens[MAX_ENDPOINTS];
  Py_ssize_t tokens_held = 0;
  z2_ezovev_tls_config tls_records[MAX_ENDPOINTS];
  const z2_ezovev_tls_config* tls[MAX_ENDPOINTS] = {NULL};
  Held tls_held[MAX_ENDPOINTS][4];
  memset(tls_held, 0, sizeof tls_held);
  int any_tls = 0;
  PyObject* result = NULL;
  self->fn->config_init(&config);

  PyObject *name, *value;
  Py_ssize_t position = 0;
  while (PyDict_Next(tuning, &position, &name, &value))
    if (set_tuning(&config, name, value) < 0) goto done;

  for (Py_ssize_t i = 0; i < count; ++i) {
    unsigned long client_id;
    unsigned int port;
    PyObject *host, *token, *tls_fields = Py_None;
    if (!PyArg_ParseTuple(PyList_GetItem(sequence, i), "kUIO|O;an endpoint", &client_id, &host,
                          &port, &token, &tls_fields))
      goto done;
    if (tls_fields != Py_None) {
      if (self->fn->create_tls == NULL) {
        PyErr_SetString(PyExc_RuntimeError,
                        "the library is older than 1.1 and has no TLS: a TLS endpoint needs"
                        " zeva2_roz_ovudid.so.1 version 1.1 or later");
        goto done;
      }
      if (fill_tls(self->fn, tls_fields, &tls_records[i], tls_held[i]) < 0) goto done;
      tls[i] = &tls_records[i];
      any_tls = 1;
    }
    if (client_id > UINT32_MAX || port > UINT16_MAX) {
      PyErr_SetString(PyExc_ValueError, "client_id or port out of range");
      goto done;
    }
    Endpoint* endpoint = &self->endpoints[i];
    z2_ezovev_endpoint_config* record = &records[i];
    self->fn->endpoint_config_init(record);
    record->client_id = (uint32_t)client_id;
    record->port = (uint16_t)port;
    record->host = PyUnicode_AsUTF8AndSize(host, NULL);
    if (record->host == NULL) goto done;
    /* The token is read in place: the library copies it, and no copy of ours is left. */
    if (PyObject_GetBuffer(token, &tokens[i], PyBUF_SIMPLE) < 0) goto done;
    tokens_held = i + 1;
    if (tokens[i].len > UINT32_MAX) {
      PyErr_SetString(PyExc_ValueError, "token too long");
      goto done;
    }
    record->token = tokens[i].buf;
    record->token_length = (uint32_t)tokens[i].len;

    endpoint->client_id = (uint32_t)client_id;
    endpoint->id_object = PyLong_FromUnsignedLong(client_id);
    endpoint->batches[0].data = malloc(BATCH_BYTES + Z2_EZOVEV_MAX_PAYLOAD);
    /* The second batch only where the library's delivery thread fills them. */
    endpoint->batches[1].data =
        on_message != Py_None || asynchronous ? malloc(BATCH_BYTES + Z2_EZOVEV_MAX_PAYLOAD) : NULL;
    init_condition(&endpoint->space);
    self->endpoint_count = (uint32_t)i + 1;
    if (endpoint->id_object == NULL || endpoint->batches[0].data == NULL ||
        ((on_message != Py_None || asynchronous) && endpoint->batches[1].data == NULL)) {
      PyErr_NoMemory();
      goto done;
    }
  }
  self->ids = PyTuple_New(count);
  if (self->ids == NULL) goto done;
  for (Py_ssize_t i = 0; i < count; ++i) {
    Py_INCREF(self->endpoints[i].id_object);
    PyTuple_SetItem(self->ids, i, self->endpoints[i].id_object);
  }
  config.endpoints = records;
  config.endpoint_count = (uint32_t)count;
  if (self->on_message || self->async_mode) config.message_callback = message_thunk;
  if (self->on_state) config.state_callback = state_thunk;
  if (self->on_log) config.log_callback = log_thunk;
  config.user_data = self;

  z2_ezovev* handle = NULL;
  if (any_tls) {
    char reason[512] = "";
    z2_ezovev_result code = self->fn->create_tls(&config, tls, &handle, reason, sizeof reason);
    if (code != Z2_EZOVEV_OK) {
      set_create_error(self->fn, code, reason);
      goto done;
    }
  } else {
    z2_ezovev_result code = self->fn->create(&config, &handle);
    if (code != Z2_EZOVEV_OK) {
      set_result_error(self, "create", code);
      goto done;
    }
  }
  self->handle = handle;
  result = (PyObject*)self;
  self = NULL;

done:
  for (Py_ssize_t i = 0; i < tokens_held; ++i) PyBuffer_Release(&tokens[i]);
  for (uint32_t i = 0; i < MAX_ENDPOINTS; ++i)
    for (int n = 0; n < 4; ++n)
      if (tls_held[i][n].held) PyBuffer_Release(&tls_held[i][n].view);
  /* The records point into the caller's objects; only the pin was copied. */
  explicit_bzero(tls_records, sizeof tls_records);
  Py_DECREF(sequence);
  Py_XDECREF((PyObject*)self);
  return result;
}

/* ----- lifecycle ----- */

static size_t pending_count(const Endpoint* endpoint);
static PyObject* pop_pending(Endpoint* endpoint);

static void wake_producers(ClientObject* self) {
  pthread_mutex_lock(&self->mutex);
  for (uint32_t i = 0; i < self->endpoint_count; ++i)
    pthread_cond_broadcast(&self->endpoints[i].space);
  pthread_mutex_unlock(&self->mutex);
}

/* Ends the drainer once it has handed out what is buffered. lifecycle held, no GIL. */
static void end_drainer(ClientObject* self) {
  if (!self->drainer_running) return;
  pthread_mutex_lock(&self->mutex);
  self->quit = 1;
  pthread_cond_broadcast(&self->ready);
  pthread_mutex_unlock(&self->mutex);
  pthread_join(self->drainer, NULL);
  store_flag(&self->drainer_running, 0);
}

static PyObject* reentrant_error(ClientObject* self, const char* operation, z2_ezovev_result code) {
  set_result_error(self, operation, code);
  return NULL;
}

static PyObject* client_start(PyObject* object, PyObject* unused) {
  (void)unused;
  ClientObject* self = (ClientObject*)object;
  /* As the library answers a start from one of its own threads. */
  if (on_drainer_thread(self)) return reentrant_error(self, "start", Z2_EZOVEV_INVALID_STATE);
  if (load_flag(&finalizing)) {
    PyErr_SetString(PyExc_RuntimeError, "the interpreter is exiting: no client starts any more");
    return NULL;
  }
  if (enter_or_raise(self) != ENTER_OK) return NULL;
  z2_ezovev_result code = Z2_EZOVEV_OK;
  int thread_error = 0, closed = 0;
  Py_BEGIN_ALLOW_THREADS;
  pthread_mutex_lock(&self->lifecycle);
  pthread_mutex_lock(&self->mutex);
  /* A close that stopped the client before this start took `lifecycle` has the last word. */
  closed = self->closing;
  pthread_mutex_unlock(&self->mutex);
  if (!self->drainer_running && !closed) {
    /* A fatal callback exception was raised by enter(): callbacks may run again. */
    store_flag(&self->halted, 0);
    store_flag(&self->stopping, 0);
    store_flag(&self->discard, 0);
  }
  if (closed) {
  } else if (self->callback_mode && !self->drainer_running) {
    self->quit = 0;
    thread_error = pthread_create(&self->drainer, NULL, drainer_main, self);
    if (thread_error == 0) store_flag(&self->drainer_running, 1);
  }
  if (thread_error == 0 && !closed) {
    code = self->fn->start(self->handle);
    if (code == Z2_EZOVEV_OK) store_flag(&self->running, 1);
    if (code != Z2_EZOVEV_OK && code != Z2_EZOVEV_INVALID_STATE) end_drainer(self);
  }
  pthread_mutex_unlock(&self->lifecycle);
  Py_END_ALLOW_THREADS;
  leave(self);
  if (closed) {
    PyErr_SetString(PyExc_ValueError, "the client is closed");
    return NULL;
  }
  if (thread_error != 0) {
    errno = thread_error;
    return PyErr_SetFromErrno(PyExc_OSError);
  }
  if (code != Z2_EZOVEV_OK) return reentrant_error(self, "start", code);
  Py_RETURN_NONE;
}

/* The library's stop, then the drainer's end. No GIL; `lifecycle` held when `locked`. */
static z2_ezovev_result stop_locked(ClientObject* self, int locked) {
  /* Counted before the library's stop: a read that it ends waits for the whole stop. */
  pthread_mutex_lock(&self->mutex);
  ++self->stops;
  pthread_mutex_unlock(&self->mutex);
  store_flag(&self->stopping, 1);
  wake_producers(self);
  z2_ezovev_result code = self->fn->stop(self->handle);
  if (code != Z2_EZOVEV_OK) {
    store_flag(&self->stopping, 0);
  } else {
    if (!locked) pthread_mutex_lock(&self->lifecycle);
    end_drainer(self);
    if (!locked) pthread_mutex_unlock(&self->lifecycle);
    /* The delivery threads have ended: what is buffered is all there is. */
    store_flag(&self->running, 0);
    if (self->event_fd >= 0) signal_event(self);
  }
  pthread_mutex_lock(&self->mutex);
  if (--self->stops == 0) pthread_cond_broadcast(&self->changed);
  pthread_mutex_unlock(&self->mutex);
  return code;
}

/* A read that found the client stopped waits for the stop that did it to end, so that a start
 * right after Stopped finds the client stopped; not on a thread that stop waits for. */
static int wait_for_stops(ClientObject* self) {
  if (thunk_client == self || on_drainer_thread(self)) return 0;
  for (;;) {
    int stopping;
    pthread_mutex_lock(&self->mutex);
    stopping = self->stops > 0;
    pthread_mutex_unlock(&self->mutex);
    if (!stopping) return 0;
    Py_BEGIN_ALLOW_THREADS;
    struct timespec until;
    deadline_in(&until, WAIT_SLICE_MS);
    pthread_mutex_lock(&self->mutex);
    while (self->stops > 0 &&
           pthread_cond_timedwait(&self->changed, &self->mutex, &until) != ETIMEDOUT) {
    }
    pthread_mutex_unlock(&self->mutex);
    Py_END_ALLOW_THREADS;
    if (PyErr_CheckSignals() < 0) return -1;
  }
}

static z2_ezovev_result stop_client(ClientObject* self) {
  return stop_locked(self, 0);
}

static PyObject* client_stop(PyObject* object, PyObject* unused) {
  (void)unused;
  ClientObject* self = (ClientObject*)object;
  /* The drainer is this module's thread, not the library's: refused as the library would. */
  if (on_drainer_thread(self)) return reentrant_error(self, "stop", Z2_EZOVEV_REENTRANT_CALL);
  if (enter_or_raise(self) != ENTER_OK) return NULL;
  z2_ezovev_result code;
  Py_BEGIN_ALLOW_THREADS;
  code = stop_client(self);
  Py_END_ALLOW_THREADS;
  leave(self);
  if (code != Z2_EZOVEV_OK) return reentrant_error(self, "stop", code);
  Py_RETURN_NONE;
}

static PyObject* stats_tuple(const z2_ezovev_stats* s) {
  return Py_BuildValue(
      "(kOkKKKKKKKKKKKKKKLi)", (unsigned long)s->client_id, s->connected ? Py_True : Py_False,
      (unsigned long)s->effective_receive_buffer_bytes, (unsigned long long)s->bytes_received,
      (unsigned long long)s->messages_received, (unsigned long long)s->messages_enqueued,
      (unsigned long long)s->messages_delivered, (unsigned long long)s->messages_dropped,
      (unsigned long long)s->queue_full_events, (unsigned long long)s->queue_blocked_ns,
      (unsigned long long)s->connect_attempts, (unsigned long long)s->reconnect_attempts,
      (unsigned long long)s->receive_errors, (unsigned long long)s->protocol_errors,
      (unsigned long long)s->callback_exceptions, (unsigned long long)s->queue_depth,
      (unsigned long long)s->queue_capacity, (long long)s->last_receive_unix_ns,
      (int)s->last_socket_error);
}

/* Hands the outcome of a close to the closers that wait for it. GIL held. */
static void end_close(ClientObject* self) {
  pthread_mutex_lock(&self->mutex);
  self->closer = 0;
  pthread_cond_broadcast(&self->changed);
  pthread_mutex_unlock(&self->mutex);
}

/* What a close publishes once the handle is destroyed: the final counters, no pending batch
 * (a read after close raises Stopped), no callables. GIL held. */
static PyObject* publish_close(ClientObject* self, const z2_ezovev_stats* stats,
                               const int* have_stats) {
  self->handle = NULL;
  PyObject* final = PyDict_New();
  for (uint32_t i = 0; final && i < self->endpoint_count; ++i) {
    if (!have_stats[i]) continue;
    PyObject* values = stats_tuple(&stats[i]);
    if (values == NULL || PyDict_SetItem(final, self->endpoints[i].id_object, values) < 0) {
      Py_XDECREF(values);
      Py_CLEAR(final);
      break;
    }
    Py_DECREF(values);
  }
  PyObject* old_stats = self->final_stats;
  self->final_stats = final;
  Py_XDECREF(old_stats);
  for (uint32_t i = 0; i < self->endpoint_count; ++i) {
    Endpoint* endpoint = &self->endpoints[i];
    while (pending_count(endpoint) > 0) Py_DECREF(pop_pending(endpoint));
  }
  /* Nothing calls them any more; a reference cycle through them ends here. */
  Py_CLEAR(self->on_message);
  Py_CLEAR(self->on_state);
  Py_CLEAR(self->on_log);
  end_close(self);
  if (final == NULL || raise_fatal(self) < 0) return NULL;
  Py_RETURN_TRUE;
}

/* close(drain_timeout=None) -> bool: stops and destroys the client; False when calls in flight
 * did not end within drain_timeout seconds (the client then stays stopped, not destroyed).
 * Closes from several threads at once: one closes, the others return once it has finished. */
static PyObject* client_close(PyObject* object, PyObject* args, PyObject* kwargs) {
  static char* keywords[] = {"drain_timeout", NULL};
  ClientObject* self = (ClientObject*)object;
  PyObject* timeout_object = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:close", keywords, &timeout_object))
    return NULL;
  double timeout = -1;
  if (timeout_object != Py_None) {
    timeout = PyFloat_AsDouble(timeout_object);
    if (timeout == -1 && PyErr_Occurred()) return NULL;
  }
  /* A child never touches what it inherited: the parent still owns those sockets. */
  if (is_forked(self)) {
    enter(self);
    return NULL;
  }
  if (self->handle == NULL) {
    if (raise_fatal(self) < 0) return NULL;
    Py_RETURN_TRUE;
  }
  /* Its stop would wait for this very thread. */
  if (on_drainer_thread(self) || thunk_client == self)
    return reentrant_error(self, "close", Z2_EZOVEV_REENTRANT_CALL);

  /* From here no on_message call starts; what the library's threads still queue is dropped. */
  store_flag(&self->discard, 1);
  int first, drained = 1;
  z2_ezovev_result code = Z2_EZOVEV_OK;
  z2_ezovev_stats stats[MAX_ENDPOINTS];
  int have_stats[MAX_ENDPOINTS] = {0};
  Py_BEGIN_ALLOW_THREADS;
  pthread_mutex_lock(&self->mutex);
  pthread_cond_broadcast(&self->ready);
  for (uint32_t i = 0; i < self->endpoint_count; ++i)
    pthread_cond_broadcast(&self->endpoints[i].space);
  while (self->closer) pthread_cond_wait(&self->changed, &self->mutex);
  first = !load_flag(&self->destroyed);
  if (first) self->closer = 1;
  pthread_mutex_unlock(&self->mutex);
  if (first) {
    z2_ezovev* handle = self->handle; /* only the closer clears it */
    pthread_mutex_lock(&self->lifecycle);
    code = stop_locked(self, 1);
    if (code == Z2_EZOVEV_OK) {
      /* Under `lifecycle`: a start after this stop sees `closing` and refuses. */
      pthread_mutex_lock(&self->mutex);
      self->closing = 1;
      pthread_cond_broadcast(&self->changed);
      pthread_mutex_unlock(&self->mutex);
    }
    pthread_mutex_unlock(&self->lifecycle);
    if (code == Z2_EZOVEV_OK) {
      struct timespec deadline;
      if (timeout >= 0) deadline_in(&deadline, (int64_t)(timeout * 1000));
      pthread_mutex_lock(&self->mutex);
      while (self->calls > 0 && drained) {
        if (timeout < 0)
          pthread_cond_wait(&self->changed, &self->mutex);
        else if (pthread_cond_timedwait(&self->changed, &self->mutex, &deadline) == ETIMEDOUT)
          drained = self->calls == 0;
      }
      if (!drained) self->closing = 0; /* open for the calls in flight; a later close retries */
      pthread_mutex_unlock(&self->mutex);
    }
    if (code == Z2_EZOVEV_OK && drained) {
      for (uint32_t i = 0; i < self->endpoint_count; ++i) {
        self->fn->stats_init(&stats[i]);
        have_stats[i] =
            self->fn->get_stats(handle, self->endpoints[i].client_id, &stats[i]) == Z2_EZOVEV_OK;
      }
      code = self->fn->destroy(handle);
      if (code == Z2_EZOVEV_OK) store_flag(&self->destroyed, 1);
    }
  }
  Py_END_ALLOW_THREADS;
  if (!first) Py_RETURN_TRUE; /* another thread closed it, and has published that */
  if (code != Z2_EZOVEV_OK || !drained) {
    if (code != Z2_EZOVEV_OK) store_flag(&self->discard, 0);
    end_close(self);
    if (code != Z2_EZOVEV_OK) return reentrant_error(self, "close", code);
    Py_RETURN_FALSE;
  }
  return publish_close(self, stats, have_stats);
}

static PyObject* client_halt(PyObject* object, PyObject* unused) {
  (void)unused;
  ClientObject* self = (ClientObject*)object;
  if (is_forked(self)) Py_RETURN_NONE;
  store_flag(&self->halted, 1);
  pthread_mutex_lock(&self->mutex);
  pthread_cond_broadcast(&self->ready);
  pthread_mutex_unlock(&self->mutex);
  Py_RETURN_NONE;
}

/* ----- polling ----- */

static int parse_client_id(PyObject* object, uint32_t* client_id) {
  unsigned long value = PyLong_AsUnsignedLong(object);
  if (value == (unsigned long)-1 && PyErr_Occurred()) return -1;
  if (value > UINT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "client_id out of range");
    return -1;
  }
  *client_id = (uint32_t)value;
  return 0;
}

static Endpoint* endpoint_of(ClientObject* self, PyObject* id_object) {
  uint32_t client_id;
  if (parse_client_id(id_object, &client_id) < 0) return NULL;
  Endpoint* endpoint = find_endpoint(self, client_id);
  if (endpoint == NULL) set_result_error(self, "read", Z2_EZOVEV_INVALID_ARGUMENT);
  return endpoint;
}

static size_t pending_count(const Endpoint* endpoint) {
  return endpoint->pending_tail - endpoint->pending_head;
}

static PyObject* pop_pending(Endpoint* endpoint) {
  PyObject* message = endpoint->pending[endpoint->pending_head++];
  if (endpoint->pending_head == endpoint->pending_tail)
    endpoint->pending_head = endpoint->pending_tail = 0;
  return message;
}

/* Room in `pending` for `more` messages. */
static int reserve_pending(Endpoint* endpoint, size_t more) {
  size_t needed = endpoint->pending_tail + more;
  if (needed <= endpoint->pending_capacity) return 0;
  size_t capacity = needed > 2 * BATCH_MESSAGES ? needed : 2 * BATCH_MESSAGES;
  PyObject** grown = PyMem_Realloc(endpoint->pending, capacity * sizeof(PyObject*));
  if (grown == NULL) {
    PyErr_NoMemory();
    return -1;
  }
  endpoint->pending = grown;
  endpoint->pending_capacity = capacity;
  return 0;
}

/* Appends one message to `pending`, taking the reference (dropped on failure). */
static int append_pending(Endpoint* endpoint, PyObject* message) {
  if (reserve_pending(endpoint, 1) < 0) {
    Py_DECREF(message);
    return -1;
  }
  endpoint->pending[endpoint->pending_tail++] = message;
  return 0;
}

/* Moves a filled batch into `pending` as bytes. GIL held; the batch is this thread's (polling:
 * `filling` is ours; asyncio: it is being handed out). */
static int convert_batch(Endpoint* endpoint, Batch* batch) {
  if (reserve_pending(endpoint, batch->count) < 0) return -1;
  uint32_t offset = 0;
  for (uint32_t i = 0; i < batch->count; ++i) {
    uint32_t length = batch->lengths[i];
    PyObject* message =
        PyBytes_FromStringAndSize((const char*)batch->data + offset, (Py_ssize_t)length);
    if (message == NULL) return -1; /* the rest of the batch is lost with the memory */
    offset += length;
    endpoint->pending[endpoint->pending_tail++] = message;
  }
  batch->count = 0;
  return 0;
}

/* Takes up to `budget` messages into the endpoint's buffer: the first read waits up to
 * `wait_ms`, the others do not wait. No GIL, `filling` ours. Returns the first read's result
 * when nothing was taken. */
static z2_ezovev_result read_batch_native(ClientObject* self, Endpoint* endpoint, uint32_t budget,
                                          uint32_t wait_ms) {
  z2_ezovev_result code = Z2_EZOVEV_OK;
  Batch* batch = &endpoint->batches[0];
  uint32_t count = 0, used = 0, length = 0;
  while (count < budget && used < BATCH_BYTES) {
    code = self->fn->read(self->handle, endpoint->client_id, batch->data + used,
                          BATCH_BYTES + Z2_EZOVEV_MAX_PAYLOAD - used, &length,
                          count == 0 ? wait_ms : 0);
    if (code != Z2_EZOVEV_OK) break;
    batch->lengths[count++] = length;
    used += length;
  }
  batch->count = count;
  return count > 0 ? Z2_EZOVEV_OK : code;
}

enum { FILL_ERROR = -1, FILL_STOPPED = -2 };

/* Makes sure the endpoint has pending messages, waiting up to timeout_ms (-1: no limit).
 * Returns how many are pending (0: the time passed), FILL_STOPPED when the client is stopped
 * or closed with nothing left, or FILL_ERROR with an exception set. GIL held. */
static Py_ssize_t fill(ClientObject* self, Endpoint* endpoint, uint32_t budget,
                       int64_t timeout_ms) {
  int64_t deadline = timeout_ms < 0 ? 0 : monotonic_ns() + timeout_ms * 1000000;
  for (;;) {
    if (pending_count(endpoint) > 0) return (Py_ssize_t)pending_count(endpoint);
    int entered = enter(self);
    if (entered == ENTER_ERROR) return FILL_ERROR;
    if (entered == ENTER_CLOSED) return FILL_STOPPED;
    int64_t wait = WAIT_SLICE_MS;
    if (timeout_ms >= 0) {
      /* Rounded up: a wait never ends before the deadline. */
      int64_t left = (deadline - monotonic_ns() + 999999) / 1000000;
      if (left < 0) left = 0;
      if (left < wait) wait = left;
    }
    int ours = 0;
    z2_ezovev_result code = Z2_EZOVEV_TIMEOUT;
    /* A read that does not wait keeps the GIL: it is work of this thread's own. */
    PyThreadState* released = wait > 0 ? PyEval_SaveThread() : NULL;
    pthread_mutex_lock(&self->mutex);
    if (!endpoint->filling) {
      endpoint->filling = ours = 1;
    } else if (wait > 0) {
      /* Another thread takes this endpoint's next batch: it ends up in `pending`. */
      struct timespec until;
      deadline_in(&until, wait);
      while (endpoint->filling && !self->closing &&
             pthread_cond_timedwait(&self->changed, &self->mutex, &until) != ETIMEDOUT) {
      }
    }
    pthread_mutex_unlock(&self->mutex);
    if (ours) code = read_batch_native(self, endpoint, budget, (uint32_t)wait);
    if (released != NULL) PyEval_RestoreThread(released);
    if (!ours) leave(self);
    if (ours) {
      int converted = code == Z2_EZOVEV_OK ? convert_batch(endpoint, &endpoint->batches[0]) : 0;
      /* The batch is ours and the call ends, in one turn of the mutex. */
      pthread_mutex_lock(&self->mutex);
      endpoint->filling = 0;
      --self->calls;
      pthread_cond_broadcast(&self->changed);
      pthread_mutex_unlock(&self->mutex);
      if (converted < 0) return FILL_ERROR;
      if (code == Z2_EZOVEV_OK) continue;
      if (code == Z2_EZOVEV_STOPPED) return FILL_STOPPED;
      if (code != Z2_EZOVEV_TIMEOUT) {
        set_result_error(self, "read", code);
        return FILL_ERROR;
      }
    }
    if (pending_count(endpoint) > 0) continue;
    if (timeout_ms >= 0 && monotonic_ns() >= deadline) return 0;
    if (PyErr_CheckSignals() < 0) return FILL_ERROR;
  }
}

static int parse_timeout(PyObject* object, int64_t* timeout_ms) {
  if (object == Py_None) {
    *timeout_ms = -1;
    return 0;
  }
  long long value = PyLong_AsLongLong(object);
  if (value == -1 && PyErr_Occurred()) return -1;
  *timeout_ms = value < 0 || value >= (long long)Z2_EZOVEV_WAIT_FOREVER ? -1 : (int64_t)value;
  return 0;
}

/* A number of seconds as the Python checks take it, for the usual kinds (None, an int, a
 * float); 0 for anything else, which the Python checks then decide. */
static int fast_timeout(PyObject* timeout, int64_t* timeout_ms) {
  const int64_t longest = (int64_t)Z2_EZOVEV_WAIT_FOREVER - 1;
  if (timeout == Py_None) {
    *timeout_ms = -1;
    return 1;
  }
  if (PyLong_CheckExact(timeout)) {
    int overflow;
    long long seconds = PyLong_AsLongLongAndOverflow(timeout, &overflow);
    if (overflow || seconds < 0 || seconds > longest / 1000) return 0;
    *timeout_ms = (int64_t)seconds * 1000;
    return 1;
  }
  if (PyFloat_CheckExact(timeout)) {
    double seconds = PyFloat_AsDouble(timeout);
    if (!(seconds >= 0 && seconds < (double)longest / 1000)) return 0; /* NaN, inf, negative */
    /* As the Python checks round: to microseconds (half to even), then up to milliseconds. */
    int64_t microseconds = (int64_t)nearbyint(seconds * 1000000.0);
    int64_t milliseconds = (microseconds + 999) / 1000;
    if (milliseconds == 0 && seconds > 0) milliseconds = 1;
    if (milliseconds > longest) return 0;
    *timeout_ms = milliseconds;
    return 1;
  }
  return 0;
}

static Endpoint* fast_endpoint(ClientObject* self, PyObject* id_object) {
  if (id_object == Py_None) return self->endpoint_count == 1 ? &self->endpoints[0] : NULL;
  if (!PyLong_CheckExact(id_object)) return NULL;
  int overflow;
  long long value = PyLong_AsLongLongAndOverflow(id_object, &overflow);
  if (overflow || value < 0 || value > (long long)UINT32_MAX) return NULL;
  return find_endpoint(self, (uint32_t)value);
}

/* Parses (client_id or None, ..., timeout in seconds or None) of the read methods, the timeout
 * last. The usual arguments are taken here, without a Python call; the others go to the Python
 * checks, which convert them or raise the error that names the fault. */
static Endpoint* read_arguments(ClientObject* self, PyObject* const* args, Py_ssize_t nargs,
                                Py_ssize_t expected, const char* usage, int64_t* timeout_ms) {
  if (nargs != expected) {
    PyErr_SetString(PyExc_TypeError, usage);
    return NULL;
  }
  Endpoint* endpoint = fast_endpoint(self, args[0]);
  if (endpoint == NULL || !fast_timeout(args[nargs - 1], timeout_ms)) {
    if (argument_checker == NULL) {
      PyErr_SetString(PyExc_RuntimeError, "zeva2_roz_ovudid._native has no argument checker");
      return NULL;
    }
    PyObject* checked =
        PyObject_CallFunctionObjArgs(argument_checker, self->ids, args[0], args[nargs - 1], NULL);
    if (checked == NULL) return NULL;
    uint32_t client_id;
    int parsed = PyTuple_Check(checked) && PyTuple_Size(checked) == 2 &&
                 parse_client_id(PyTuple_GetItem(checked, 0), &client_id) == 0 &&
                 parse_timeout(PyTuple_GetItem(checked, 1), timeout_ms) == 0;
    Py_DECREF(checked);
    if (!parsed) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "the argument checker failed");
      return NULL;
    }
    endpoint = find_endpoint(self, client_id);
    if (endpoint == NULL) {
      set_result_error(self, "read", Z2_EZOVEV_INVALID_ARGUMENT);
      return NULL;
    }
  }
  if (usable(self) < 0) return NULL;
  return endpoint;
}

/* fill() for a read: refused in callback mode as the library refuses it, and Stopped raised
 * unless the caller ends an iteration there instead. */
static Py_ssize_t fill_for_read(ClientObject* self, Endpoint* endpoint, uint32_t budget,
                                int64_t timeout_ms, int raise_stopped) {
  if (pending_count(endpoint) > 0) return (Py_ssize_t)pending_count(endpoint);
  if (self->callback_mode || self->async_mode) {
    if (enter_or_raise(self) == ENTER_OK) {
      leave(self);
      set_result_error(self, "read", Z2_EZOVEV_WRONG_DELIVERY_MODE);
    }
    return FILL_ERROR;
  }
  Py_ssize_t filled = fill(self, endpoint, budget, timeout_ms);
  if (filled == FILL_STOPPED && wait_for_stops(self) < 0) return FILL_ERROR;
  if (filled == FILL_STOPPED && raise_stopped) {
    set_result_error(self, "read", Z2_EZOVEV_STOPPED);
    return FILL_ERROR;
  }
  return filled;
}

/* read(client_id or None, timeout in seconds or None) -> bytes or None */
static PyObject* client_read(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
  ClientObject* self = (ClientObject*)object;
  int64_t timeout_ms;
  Endpoint* endpoint =
      read_arguments(self, args, nargs, 2, "read(client_id, timeout)", &timeout_ms);
  if (endpoint == NULL) return NULL;
  Py_ssize_t filled = fill_for_read(self, endpoint, BATCH_MESSAGES, timeout_ms, 1);
  if (filled == FILL_ERROR) return NULL;
  if (filled == 0) Py_RETURN_NONE;
  return pop_pending(endpoint);
}

/* read_batch(client_id or None, max_messages, timeout in seconds or None) -> list of bytes
 * (empty: the time passed); max_messages is checked by the caller. */
static PyObject* client_read_batch(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
  ClientObject* self = (ClientObject*)object;
  int64_t timeout_ms;
  Endpoint* endpoint = read_arguments(self, args, nargs, 3,
                                      "read_batch(client_id, max_messages, timeout)", &timeout_ms);
  if (endpoint == NULL) return NULL;
  Py_ssize_t wanted = PyLong_AsSsize_t(args[1]);
  if (wanted == -1 && PyErr_Occurred()) return NULL;
  if (wanted < 1) {
    PyErr_SetString(PyExc_ValueError, "max_messages must be at least 1");
    return NULL;
  }
  uint32_t budget = wanted < (Py_ssize_t)BATCH_MESSAGES ? (uint32_t)wanted : BATCH_MESSAGES;
  if (fill_for_read(self, endpoint, budget, timeout_ms, 1) == FILL_ERROR) return NULL;
  size_t available = pending_count(endpoint);
  size_t take = (size_t)wanted < available ? (size_t)wanted : available;
  PyObject* list = PyList_New((Py_ssize_t)take);
  if (list == NULL) return NULL;
  for (size_t i = 0; i < take; ++i) PyList_SetItem(list, (Py_ssize_t)i, pop_pending(endpoint));
  return list;
}

/* wait(client_id, timeout_ms) -> how many messages are pending (0: the time passed); for the
 * asyncio waiter, which hands them out on the event loop's thread. */
static PyObject* client_wait(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
  ClientObject* self = (ClientObject*)object;
  int64_t timeout_ms;
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "wait(client_id, timeout_ms)");
    return NULL;
  }
  Endpoint* endpoint = endpoint_of(self, args[0]);
  if (endpoint == NULL || parse_timeout(args[1], &timeout_ms) < 0 || usable(self) < 0) return NULL;
  Py_ssize_t filled = fill_for_read(self, endpoint, BATCH_MESSAGES, timeout_ms, 1);
  return filled == FILL_ERROR ? NULL : PyLong_FromSsize_t(filled);
}

/* take(client_id) -> the next pending message, or None; never waits. */
static PyObject* client_take(PyObject* object, PyObject* id_object) {
  ClientObject* self = (ClientObject*)object;
  Endpoint* endpoint = endpoint_of(self, id_object);
  if (endpoint == NULL || usable(self) < 0) return NULL;
  if (pending_count(endpoint) == 0) Py_RETURN_NONE;
  return pop_pending(endpoint);
}

/* Moves the endpoint's buffered batches into `pending`, the older first: how many messages,
 * or -1 with an exception set. GIL held. */
static Py_ssize_t collect_endpoint(ClientObject* self, Endpoint* endpoint) {
  Py_ssize_t moved = 0;
  for (;;) {
    pthread_mutex_lock(&self->mutex);
    Batch* batch = take_ready_batch(endpoint);
    int spare = batch == NULL && endpoint->spare_used && endpoint->handing == NULL;
    pthread_mutex_unlock(&self->mutex);
    if (spare) {
      /* Written once, before the flag under the mutex; nothing writes it until it is clear. */
      PyObject* message = PyBytes_FromStringAndSize((const char*)endpoint->spare,
                                                    (Py_ssize_t)endpoint->spare_length);
      if (message == NULL || append_pending(endpoint, message) < 0) return -1;
      pthread_mutex_lock(&self->mutex);
      endpoint->spare_used = 0;
      pthread_cond_broadcast(&endpoint->space);
      pthread_mutex_unlock(&self->mutex);
      return moved + 1;
    }
    if (batch == NULL) return moved;
    /* Being handed out, the batch is this thread's until it is released. */
    uint32_t count = batch->count;
    int converted = convert_batch(endpoint, batch);
    pthread_mutex_lock(&self->mutex);
    release_batch(endpoint);
    pthread_mutex_unlock(&self->mutex);
    if (converted < 0) return -1;
    moved += count;
  }
}

/* collect() -> how many messages it moved: clears the eventfd, then moves every endpoint's
 * buffered batch into `pending`, on the event loop's thread. */
static PyObject* client_collect(PyObject* object, PyObject* unused) {
  (void)unused;
  ClientObject* self = (ClientObject*)object;
  if (!self->async_mode) {
    PyErr_SetString(PyExc_ValueError, "only a client for asyncio collects");
    return NULL;
  }
  if (usable(self) < 0) return NULL;
  if (is_forked(self)) Py_RETURN_NONE;
  uint64_t value;
  ssize_t got = read(self->event_fd, &value, sizeof value); /* first: no signal is lost */
  (void)got;
  size_t moved = 0;
  if (self->handle == NULL) return PyLong_FromSize_t(0); /* closed: nothing is handed out */
  for (uint32_t i = 0; i < self->endpoint_count; ++i) {
    Py_ssize_t taken = collect_endpoint(self, &self->endpoints[i]);
    if (taken < 0) return NULL;
    moved += (size_t)taken;
  }
  return PyLong_FromSize_t(moved);
}

/* arm() -> bool: True when a batch is buffered already (collect it); else the next batch's
 * first message makes the eventfd readable. */
static PyObject* client_arm(PyObject* object, PyObject* unused) {
  (void)unused;
  ClientObject* self = (ClientObject*)object;
  int buffered = 0;
  pthread_mutex_lock(&self->mutex);
  for (uint32_t i = 0; i < self->endpoint_count && !buffered; ++i)
    buffered = has_ready_batch(&self->endpoints[i]);
  self->armed = !buffered;
  pthread_mutex_unlock(&self->mutex);
  return PyBool_FromLong(buffered);
}

/* clear_event(): makes the eventfd unreadable again, collecting nothing. */
static PyObject* client_clear_event(PyObject* object, PyObject* unused) {
  (void)unused;
  ClientObject* self = (ClientObject*)object;
  if (self->event_fd >= 0 && !is_forked(self)) {
    uint64_t value;
    ssize_t got = read(self->event_fd, &value, sizeof value);
    (void)got;
  }
  Py_RETURN_NONE;
}

/* take_batch(client_id, max_messages) -> up to max_messages pending messages; never waits. */
static PyObject* client_take_batch(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
  ClientObject* self = (ClientObject*)object;
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "take_batch(client_id, max_messages)");
    return NULL;
  }
  Endpoint* endpoint = endpoint_of(self, args[0]);
  if (endpoint == NULL || usable(self) < 0) return NULL;
  Py_ssize_t wanted = PyLong_AsSsize_t(args[1]);
  if (wanted == -1 && PyErr_Occurred()) return NULL;
  size_t available = pending_count(endpoint);
  size_t take = wanted < 0 ? 0 : (size_t)wanted < available ? (size_t)wanted : available;
  PyObject* list = PyList_New((Py_ssize_t)take);
  if (list == NULL) return NULL;
  for (size_t i = 0; i < take; ++i) PyList_SetItem(list, (Py_ssize_t)i, pop_pending(endpoint));
  return list;
}

static PyObject* client_get_event_fd(PyObject* object, void* closure) {
  (void)closure;
  return PyLong_FromLong(((ClientObject*)object)->event_fd);
}

static PyObject* client_get_running(PyObject* object, void* closure) {
  (void)closure;
  ClientObject* self = (ClientObject*)object;
  return PyBool_FromLong(self->handle != NULL && load_flag(&self->running));
}

static PyObject* client_stats(PyObject* object, PyObject* id_object) {
  ClientObject* self = (ClientObject*)object;
  uint32_t client_id;
  if (parse_client_id(id_object, &client_id) < 0) return NULL;
  if (self->handle == NULL && self->final_stats != NULL && !is_forked(self)) {
    PyObject* values = PyDict_GetItemWithError(self->final_stats, id_object);
    if (values != NULL) {
      Py_INCREF(values);
      return values;
    }
    if (PyErr_Occurred()) return NULL;
  }
  if (enter_or_raise(self) != ENTER_OK) return NULL;
  z2_ezovev_stats stats;
  self->fn->stats_init(&stats);
  z2_ezovev_result code = self->fn->get_stats(self->handle, client_id, &stats);
  leave(self);
  if (code != Z2_EZOVEV_OK) {
    set_result_error(self, "stats", code);
    return NULL;
  }
  return stats_tuple(&stats);
}

static PyObject* client_last_error(PyObject* object, PyObject* unused) {
  (void)unused;
  ClientObject* self = (ClientObject*)object;
  if (enter_or_raise(self) != ENTER_OK) return NULL;
  PyObject* text = last_error_text(self);
  leave(self);
  return text;
}

static PyObject* client_get_closed(PyObject* object, void* closure) {
  (void)closure;
  ClientObject* self = (ClientObject*)object;
  return PyBool_FromLong(self->handle == NULL);
}

static PyObject* client_get_forked(PyObject* object, void* closure) {
  (void)closure;
  return PyBool_FromLong(is_forked((ClientObject*)object));
}

static PyObject* client_get_halted(PyObject* object, void* closure) {
  (void)closure;
  return PyBool_FromLong(load_flag(&((ClientObject*)object)->halted));
}

static PyObject* client_iterate(PyObject* object, PyObject* const* args, Py_ssize_t nargs);
static PyObject* client_aiterate(PyObject* object, PyObject* const* args, Py_ssize_t nargs);

static int client_traverse(PyObject* object, visitproc visit, void* arg) {
  ClientObject* self = (ClientObject*)object;
  Py_VISIT(Py_TYPE(object));
  Py_VISIT(self->library);
  Py_VISIT(self->on_message);
  Py_VISIT(self->on_state);
  Py_VISIT(self->on_log);
  Py_VISIT(self->on_error);
  Py_VISIT(self->fatal);
  return 0;
}

static int client_clear(PyObject* object) {
  ClientObject* self = (ClientObject*)object;
  /* A live client's threads may still call them. */
  if (self->handle != NULL && !is_forked(self)) return 0;
  Py_CLEAR(self->on_message);
  Py_CLEAR(self->on_state);
  Py_CLEAR(self->on_log);
  Py_CLEAR(self->on_error);
  Py_CLEAR(self->fatal);
  return 0;
}

static void client_dealloc(PyObject* object) {
  ClientObject* self = (ClientObject*)object;
  PyTypeObject* type = Py_TYPE(object);
  PyObject_GC_UnTrack(object);
  if (self->weakrefs != NULL) PyObject_ClearWeakRefs(object);
  int forked = is_forked(self);
  if (self->handle != NULL && !forked) {
    /* The Python Client closes or hands its client to the reaper first; this is for one that
     * never reached it, made but never started. */
    z2_ezovev_result code;
    Py_BEGIN_ALLOW_THREADS;
    code = stop_client(self);
    if (code == Z2_EZOVEV_OK) code = self->fn->destroy(self->handle);
    Py_END_ALLOW_THREADS;
    if (code == Z2_EZOVEV_OK) self->handle = NULL;
  }
  if (self->handle != NULL && !forked) {
    /* Still running on one of its own threads: its memory must outlive it. */
    return;
  }
  free_endpoints(self);
  Py_CLEAR(self->on_message);
  Py_CLEAR(self->on_state);
  Py_CLEAR(self->on_log);
  Py_CLEAR(self->on_error);
  Py_CLEAR(self->fatal);
  Py_CLEAR(self->final_stats);
  Py_CLEAR(self->ids);
  Py_CLEAR(self->library);
  /* Only here: an event loop may still watch it until the client object goes. */
  if (self->event_fd >= 0 && !forked) close(self->event_fd);
  if (!forked) {
    pthread_cond_destroy(&self->changed);
    pthread_cond_destroy(&self->ready);
    pthread_mutex_destroy(&self->mutex);
    pthread_mutex_destroy(&self->lifecycle);
  }
  freefunc free_function = FROM_SLOT(freefunc, PyType_GetSlot(type, Py_tp_free));
  free_function(object);
  Py_DECREF(type);
}

static PyObject* refuse_copy(PyObject* object, PyObject* args) {
  (void)object;
  (void)args;
  PyErr_SetString(PyExc_TypeError, "a client cannot be copied or pickled");
  return NULL;
}

static PyMethodDef client_methods[] = {
    {"start", client_start, METH_NOARGS, NULL},
    {"stop", client_stop, METH_NOARGS, NULL},
    {"close", AS_METHOD(client_close), METH_VARARGS | METH_KEYWORDS, NULL},
    {"halt", client_halt, METH_NOARGS, "Stops every callback at once; for the reaper."},
    {"read", AS_METHOD(client_read), METH_FASTCALL, NULL},
    {"read_batch", AS_METHOD(client_read_batch), METH_FASTCALL, NULL},
    {"wait", AS_METHOD(client_wait), METH_FASTCALL, NULL},
    {"take", client_take, METH_O, NULL},
    {"take_batch", AS_METHOD(client_take_batch), METH_FASTCALL, NULL},
    {"collect", client_collect, METH_NOARGS, NULL},
    {"clear_event", client_clear_event, METH_NOARGS, NULL},
    {"arm", client_arm, METH_NOARGS, NULL},
    {"iterate", AS_METHOD(client_iterate), METH_FASTCALL, NULL},
    {"aiterate", AS_METHOD(client_aiterate), METH_FASTCALL, NULL},
    {"stats", client_stats, METH_O, NULL},
    {"last_error", client_last_error, METH_NOARGS, NULL},
    {"__reduce__", refuse_copy, METH_NOARGS, NULL},
    {"__copy__", refuse_copy, METH_NOARGS, NULL},
    {"__deepcopy__", refuse_copy, METH_O, NULL},
    {NULL, NULL, 0, NULL},
};

static PyGetSetDef client_getset[] = {
    {"closed", client_get_closed, NULL, NULL, NULL},
    {"forked", client_get_forked, NULL, NULL, NULL},
    {"halted", client_get_halted, NULL, NULL, NULL},
    {"event_fd", client_get_event_fd, NULL, NULL, NULL},
    {"running", client_get_running, NULL, NULL, NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

static PyMemberDef client_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(ClientObject, weakrefs), READONLY, NULL},
    {NULL, 0, 0, 0, NULL},
};

static PyType_Slot client_slots[] = {
    {Py_tp_new, AS_SLOT(client_new)},
    {Py_tp_dealloc, AS_SLOT(client_dealloc)},
    {Py_tp_traverse, AS_SLOT(client_traverse)},
    {Py_tp_clear, AS_SLOT(client_clear)},
    {Py_tp_methods, client_methods},
    {Py_tp_getset, client_getset},
    {Py_tp_members, client_members},
    {Py_tp_doc, "A library handle and what its threads use while it exists."},
    {0, NULL},
};

static PyType_Spec client_spec = {"zeva2_roz_ovudid._native.Client", sizeof(ClientObject), 0,
                                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, client_slots};

/* ----- iteration: per message from the pending batch, no Python frame in between ----- */

typedef struct {
  PyObject_HEAD ClientObject* client;
  PyObject* owner; /* what must outlive the iteration: the Python Client that closes on drop */
  Endpoint* endpoint;
} IteratorObject;

/* iterate(client_id, owner) */
static PyObject* client_iterate(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
  ClientObject* self = (ClientObject*)object;
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "iterate(client_id, owner)");
    return NULL;
  }
  Endpoint* endpoint = endpoint_of(self, args[0]);
  if (endpoint == NULL) return NULL;
  PyTypeObject* type = (PyTypeObject*)iterator_type;
  allocfunc alloc = FROM_SLOT(allocfunc, PyType_GetSlot(type, Py_tp_alloc));
  IteratorObject* iterator = (IteratorObject*)alloc(type, 0);
  if (iterator == NULL) return NULL;
  Py_INCREF(object);
  iterator->client = self;
  Py_INCREF(args[1]);
  iterator->owner = args[1];
  iterator->endpoint = endpoint;
  return (PyObject*)iterator;
}

static PyObject* iterator_next(PyObject* object) {
  IteratorObject* self = (IteratorObject*)object;
  Endpoint* endpoint = self->endpoint;
  if (usable(self->client) < 0) return NULL;
  if (pending_count(endpoint) > 0) return pop_pending(endpoint);
  Py_ssize_t filled = fill_for_read(self->client, endpoint, BATCH_MESSAGES, -1, 0);
  if (filled == FILL_ERROR || filled == FILL_STOPPED) {
    /* STOPPED ends it, and the client need not outlive it any more. */
    Py_CLEAR(self->owner);
    return NULL;
  }
  return pop_pending(endpoint);
}

static PyObject* iterator_self(PyObject* object) {
  Py_INCREF(object);
  return object;
}

static int iterator_traverse(PyObject* object, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(object));
  Py_VISIT(((IteratorObject*)object)->client);
  Py_VISIT(((IteratorObject*)object)->owner);
  return 0;
}

static void iterator_dealloc(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  PyObject_GC_UnTrack(object);
  Py_CLEAR(((IteratorObject*)object)->owner);
  Py_CLEAR(((IteratorObject*)object)->client);
  freefunc free_function = FROM_SLOT(freefunc, PyType_GetSlot(type, Py_tp_free));
  free_function(object);
  Py_DECREF(type);
}

static PyType_Slot iterator_slots[] = {
    {Py_tp_iter, AS_SLOT(iterator_self)},
    {Py_tp_iternext, AS_SLOT(iterator_next)},
    {Py_tp_traverse, AS_SLOT(iterator_traverse)},
    {Py_tp_dealloc, AS_SLOT(iterator_dealloc)},
    {Py_tp_doc, "An endpoint's messages until the client stops or closes."},
    {0, NULL},
};

static PyType_Spec iterator_spec = {"zeva2_roz_ovudid._native.Iterator", sizeof(IteratorObject), 0,
                                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, iterator_slots};

/* ----- async for: a message that is at hand is handed out without a coroutine ----- */

static PyObject* ready_type;
static PyObject* async_iterator_type;

/* An awaitable that is done: awaiting it gives `value` at once. */
typedef struct {
  PyObject_HEAD PyObject* value;
} ReadyObject;

static PyObject* ready_await(PyObject* object) {
  Py_INCREF(object);
  return object;
}

static PyObject* ready_next(PyObject* object) {
  ReadyObject* self = (ReadyObject*)object;
  PyObject* value = self->value;
  self->value = NULL;
  if (value == NULL) return NULL; /* awaited twice: plain StopIteration */
  /* A bytes value: StopIteration takes it as its one argument. */
  PyErr_SetObject(PyExc_StopIteration, value);
  Py_DECREF(value);
  return NULL;
}

static void ready_dealloc(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  Py_CLEAR(((ReadyObject*)object)->value);
  freefunc free_function = FROM_SLOT(freefunc, PyType_GetSlot(type, Py_tp_free));
  free_function(object);
  Py_DECREF(type);
}

static PyType_Slot ready_slots[] = {
    {Py_am_await, AS_SLOT(ready_await)},
    {Py_tp_iter, AS_SLOT(ready_await)},
    {Py_tp_iternext, AS_SLOT(ready_next)},
    {Py_tp_dealloc, AS_SLOT(ready_dealloc)},
    {Py_tp_doc, "A message at hand, as an awaitable."},
    {0, NULL},
};

static PyType_Spec ready_spec = {"zeva2_roz_ovudid._native.Ready", sizeof(ReadyObject), 0,
                                 Py_TPFLAGS_DEFAULT, ready_slots};

typedef struct {
  PyObject_HEAD ClientObject* client;
  PyObject* owner; /* the Python Client, which closes when it is dropped */
  PyObject* slow;  /* slow() -> a coroutine that awaits the next message */
  Endpoint* endpoint;
} AsyncIteratorObject;

/* aiterate(client_id, owner, slow): `async for` over the endpoint; slow() makes the coroutine
 * for a message that is not at hand (it ends the iteration at the stop). */
static PyObject* client_aiterate(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
  ClientObject* self = (ClientObject*)object;
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "aiterate(client_id, owner, slow)");
    return NULL;
  }
  Endpoint* endpoint = endpoint_of(self, args[0]);
  if (endpoint == NULL) return NULL;
  PyTypeObject* type = (PyTypeObject*)async_iterator_type;
  allocfunc alloc = FROM_SLOT(allocfunc, PyType_GetSlot(type, Py_tp_alloc));
  AsyncIteratorObject* iterator = (AsyncIteratorObject*)alloc(type, 0);
  if (iterator == NULL) return NULL;
  Py_INCREF(object);
  iterator->client = self;
  Py_INCREF(args[1]);
  iterator->owner = args[1];
  Py_INCREF(args[2]);
  iterator->slow = args[2];
  iterator->endpoint = endpoint;
  return (PyObject*)iterator;
}

static PyObject* async_iterator_anext(PyObject* object) {
  AsyncIteratorObject* self = (AsyncIteratorObject*)object;
  ClientObject* client = self->client;
  Endpoint* endpoint = self->endpoint;
  if (usable(client) < 0) return NULL;
  /* A polling client takes what its ring holds, without waiting and keeping the GIL; one for
   * asyncio what its buffers hold, leaving the eventfd to the loop (a needless wake-up at
   * worst). Closed, neither hands anything out. */
  if (pending_count(endpoint) == 0 && client->handle != NULL) {
    if (client->async_mode) {
      if (collect_endpoint(client, endpoint) < 0) return NULL;
    } else if (!client->callback_mode && fill(client, endpoint, BATCH_MESSAGES, 0) == FILL_ERROR) {
      return NULL;
    }
  }
  if (pending_count(endpoint) == 0) return PyObject_CallNoArgs(self->slow);
  PyTypeObject* type = (PyTypeObject*)ready_type;
  allocfunc alloc = FROM_SLOT(allocfunc, PyType_GetSlot(type, Py_tp_alloc));
  ReadyObject* ready = (ReadyObject*)alloc(type, 0);
  if (ready == NULL) return NULL;
  ready->value = pop_pending(endpoint);
  return (PyObject*)ready;
}

static int async_iterator_traverse(PyObject* object, visitproc visit, void* arg) {
  AsyncIteratorObject* self = (AsyncIteratorObject*)object;
  Py_VISIT(Py_TYPE(object));
  Py_VISIT(self->client);
  Py_VISIT(self->owner);
  Py_VISIT(self->slow);
  return 0;
}

static void async_iterator_dealloc(PyObject* object) {
  AsyncIteratorObject* self = (AsyncIteratorObject*)object;
  PyTypeObject* type = Py_TYPE(object);
  PyObject_GC_UnTrack(object);
  Py_CLEAR(self->slow);
  Py_CLEAR(self->owner);
  Py_CLEAR(self->client);
  freefunc free_function = FROM_SLOT(freefunc, PyType_GetSlot(type, Py_tp_free));
  free_function(object);
  Py_DECREF(type);
}

static PyType_Slot async_iterator_slots[] = {
    {Py_am_aiter, AS_SLOT(iterator_self)},
    {Py_am_anext, AS_SLOT(async_iterator_anext)},
    {Py_tp_traverse, AS_SLOT(async_iterator_traverse)},
    {Py_tp_dealloc, AS_SLOT(async_iterator_dealloc)},
    {Py_tp_doc, "An endpoint's messages for `async for`, until the client stops or closes."},
    {0, NULL},
};

static PyType_Spec async_iterator_spec = {
    "zeva2_roz_ovudid._native.AsyncIterator", sizeof(AsyncIteratorObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, async_iterator_slots};

/* ----- module ----- */

static void replace_hook(PyObject** hook, PyObject* value) {
  Py_INCREF(value);
  PyObject* old = *hook;
  *hook = value;
  Py_XDECREF(old);
}

static PyObject* set_error_factory(PyObject* module, PyObject* factory) {
  (void)module;
  replace_hook(&error_factory, factory);
  Py_RETURN_NONE;
}

static PyObject* set_argument_checker(PyObject* module, PyObject* checker) {
  (void)module;
  replace_hook(&argument_checker, checker);
  Py_RETURN_NONE;
}

static PyObject* set_thread_namer(PyObject* module, PyObject* namer) {
  (void)module;
  replace_hook(&thread_namer, namer);
  Py_RETURN_NONE;
}

static PyObject* begin_exit(PyObject* module, PyObject* unused) {
  (void)module;
  (void)unused;
  store_flag(&finalizing, 1);
  Py_RETURN_NONE;
}

/* fast_timeout(timeout) -> milliseconds (-1: no deadline), or None where the Python checks decide;
 * for the tests, which compare the two. */
static PyObject* module_fast_timeout(PyObject* module, PyObject* timeout) {
  (void)module;
  int64_t milliseconds;
  if (!fast_timeout(timeout, &milliseconds)) Py_RETURN_NONE;
  return PyLong_FromLongLong((long long)milliseconds);
}

static PyMethodDef module_methods[] = {
    {"fast_timeout", module_fast_timeout, METH_O,
     "The core's own conversion of a read's timeout, or None where the Python checks decide."},
    {"set_error_factory", set_error_factory, METH_O,
     "factory(operation, code, result_text, last_error) makes the exception for a result."},
    {"set_argument_checker", set_argument_checker, METH_O,
     "checker(client_ids, client_id, timeout) -> (client_id, timeout_ms), for the reads' "
     "arguments that the core does not check itself."},
    {"set_thread_namer", set_thread_namer, METH_O,
     "namer(name) names threading's record of a library thread, on that thread."},
    {"begin_exit", begin_exit, METH_NOARGS,
     "The interpreter exits: no start from now on, and no library thread takes the GIL."},
    {NULL, NULL, 0, NULL},
};

/* The types are made once, in the main interpreter, which is the only one the module runs in. */
static int module_exec(PyObject* module) {
  if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0) {
    PyErr_SetString(PyExc_ImportError,
                    "zeva2_roz_ovudid cannot be imported in a sub-interpreter: the library's "
                    "threads call back into the main interpreter, and its state is "
                    "process-wide; use it from the main interpreter");
    return -1;
  }
  if (library_type == NULL) {
    if (pthread_atfork(NULL, NULL, after_fork_in_child) != 0) {
      PyErr_SetString(PyExc_OSError, "pthread_atfork failed");
      return -1;
    }
    library_type = PyType_FromSpec(&library_spec);
    client_type = PyType_FromSpec(&client_spec);
    iterator_type = PyType_FromSpec(&iterator_spec);
    ready_type = PyType_FromSpec(&ready_spec);
    async_iterator_type = PyType_FromSpec(&async_iterator_spec);
    if (library_type == NULL || client_type == NULL || iterator_type == NULL ||
        ready_type == NULL || async_iterator_type == NULL) {
      Py_CLEAR(library_type);
      Py_CLEAR(client_type);
      Py_CLEAR(iterator_type);
      Py_CLEAR(ready_type);
      Py_CLEAR(async_iterator_type);
      return -1;
    }
  }
  if (PyModule_AddObjectRef(module, "Library", library_type) < 0 ||
      PyModule_AddObjectRef(module, "Client", client_type) < 0 ||
      PyModule_AddIntConstant(module, "BATCH_MESSAGES", BATCH_MESSAGES) < 0 ||
      PyModule_AddIntConstant(module, "BATCH_BYTES", BATCH_BYTES) < 0)
    return -1;
  return 0;
}

/* Multi-phase: the module is executed in each interpreter that imports it, so that a
 * sub-interpreter is refused instead of sharing the main interpreter's module. */
static PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, AS_SLOT(module_exec)},
    {0, NULL},
};

static struct PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "The compiled core of zeva2_roz_ovudid.",
    0,
    module_methods,
    module_slots,
    NULL,
    NULL,
    NULL,
};

PyMODINIT_FUNC PyInit__native(void) {
  return PyModuleDef_Init(&module_definition);
}
