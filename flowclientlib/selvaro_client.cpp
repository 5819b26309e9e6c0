// Client of the batch manager Selvaro: one short TCP exchange per call.
//
//   client -> 4108-byte request (byte order, command, name)
//   manager -> "E" (request received)
//   manager -> "E" (command carried out) or another byte (refused)
//   payload of the command, either way
//   manager -> "E" (exchange complete)
//
// Everything the manager sends is checked before it is used: counts and
// lengths are refused beyond fixed limits, and every record is read whole.
#include <cstring>
#include <new>

#include "FlowJob.h"
#include "flow_client.h"
#include "kx_heap.h"
#include "kx_netio.h"
#include "kx_text.h"
#include "kx_variables.h"

namespace {

// Any other byte, like a read that brings none, counts as a refusal.
constexpr char kStatusOk = 'E';

void swap_int(int32_t& v) { v = static_cast<int32_t>(word32_swab(static_cast<unsigned>(v))); }

// The sender writes 1 in its own byte order, so a record from a machine of the other order shows
// 16777216 here and has its numbers swapped. Setting byte_order to 1 afterwards makes a second
// call do nothing.
void make_native(_fjm_manager_status* h) {
  if (h->byte_order == 1) return;
  for (int32_t& w : h->words) swap_int(w);
  swap_int(h->job_count);
  swap_int(h->finder_count);
  h->byte_order = 1;
}

void make_native(_fjm_manager_job_status* r) {
  if (r->byte_order == 1) return;
  for (int32_t& w : r->words) swap_int(w);
  // A 32-bit manager keeps its time in the first four bytes of the slot.
  uint32_t first;
  // For example, bytes 00 00 01 00 load as 65536 on a little-endian host and swap to 256. Widening
  // through unsigned types keeps a stamp with its top bit set from turning negative.
  std::memcpy(&first, &r->stamp, sizeof first);
  r->stamp = static_cast<int64_t>(static_cast<uint64_t>(word32_swab(first)));
  r->byte_order = 1;
}

void make_native(_fjm_manager_finder_status* r) {
  if (r->byte_order == 1) return;
  swap_int(r->word);
  r->byte_order = 1;
}

// A lost connection and a refusal both give false, so the caller tells them apart only by the step
// it had reached.
bool read_status_byte(Netio& net, int fd) {
  char byte = 0;
  return net.readn(fd, &byte, 1) == 1 && byte == kStatusOk;
}

// count records of type T, each read whole into its own block.
template <typename T>
bool read_records(Netio& net, int fd, int count, T*** out) {
  *out = nullptr;
  // No records is a success that leaves *out null, which free_records accepts.
  if (count == 0) return true;
  // The slots start as null, so after a read that stops early free_records can still walk all
  // count entries without meeting a wild pointer.
  auto** array = static_cast<T**>(kx_calloc(static_cast<size_t>(count), sizeof(T*), __FILE__, __LINE__));
  if (array == nullptr) return false;
  *out = array;
  // *out is already set, so on failure the partly filled array belongs to the caller, who must
  // free it with the same count.
  for (int i = 0; i < count; ++i) {
    array[i] = static_cast<T*>(kx_malloc(sizeof(T), __FILE__, __LINE__));
    if (array[i] == nullptr ||
        net.readn(fd, reinterpret_cast<char*>(array[i]), static_cast<int>(sizeof(T))) != static_cast<int>(sizeof(T)))
      return false;
    make_native(array[i]);
  }
  return true;
}

// count must be the one the array was allocated with. The pointer is cleared at the end, so
// freeing again does nothing.
template <typename T>
void free_records(T*** array, int count) {
  if (*array == nullptr) return;
  for (int i = 0; i < count; ++i) kx_free((*array)[i], __FILE__, __LINE__);
  kx_free(*array, __FILE__, __LINE__);
  *array = nullptr;
}

}  // namespace

// Carries out one whole exchange for the public calls below. Which output pointers must be
// non-null depends on the command: status, jobs and finders for a status request, ini and
// ini_length for the two ini commands. A failed call may leave memory in the outputs, which the
// caller has to release.
bool FlowJob::manager_exchange(int command, const char* name, char* spec, int& err,
                               _fjm_manager_status** status, _fjm_manager_job_status*** jobs,
                               _fjm_manager_finder_status*** finders, char** ini, int* ini_length) {
  err = FJM_OK;
  char variable[kVariableStaticSize];
  // An explicit spec wins; the SELVARO variable is consulted only without one.
  const char* text = spec != nullptr ? spec : get_variable_static("SELVARO", variable);
  if (text == nullptr) {
    err = FJM_ERR_HOST_SPEC;
    return false;
  }
  char host[kFlowHostSize];
  int port = 0;
  // Ports below 7000 belong to other services: such an address is refused
  // before anything is contacted.
  if (!parse_server_spec(text, host, &port, kFjmManagerPort)) {
    err = FJM_ERR_HOST_SPEC;
    return false;
  }

  _fjm_manager_request request;
  // Clearing the whole block means the unused tail of name goes out as zeros and not as leftover
  // stack bytes.
  std::memset(&request, 0, sizeof request);
  request.byte_order = 1;
  request.command = command;
  // Only submit and cancel refer to a name; the other commands send a single space, so their
  // callers may pass null.
  const char* request_name = command == FJM_CMD_SUBMIT || command == FJM_CMD_CANCEL ? name : " ";
  if (request_name == nullptr || std::strlen(request_name) >= sizeof request.name) {
    err = FJM_ERR_ARGUMENTS;
    return false;
  }
  std::strcpy(request.name, request_name);

  Netio* net = new (std::nothrow) Netio();
  if (net == nullptr) {
    err = FJM_ERR_SEND_COMMAND;
    return false;
  }
  int fd = net->tcp_client_open(host, nullptr, port, kFjmManagerReceiveBuffer);
  if (fd < 0) {
    delete net;
    err = FJM_ERR_SEND_COMMAND;
    return false;
  }

  bool ok = false;
  // Until the first status byte arrives, every failure is reported as a send error; later ones are
  // told apart as refused or broken off.
  if (net->writen(fd, reinterpret_cast<const char*>(&request), static_cast<int>(sizeof request)) !=
          static_cast<int>(sizeof request) ||
      !read_status_byte(*net, fd)) {
    err = FJM_ERR_SEND_COMMAND;
  } else {
    // A refusal does not end the exchange at once: a refused submit or cancel still reads the
    // closing byte below.
    bool executed = read_status_byte(*net, fd);
    if (!executed) err = FJM_ERR_MANAGER_EXEC;
    bool payload = true;      // the payload arrived (or there was none)
    bool read_final = true;   // the stream is still in step for the last byte
    switch (command) {
      case FJM_CMD_STATUS:
        if (executed) {
          *status = static_cast<_fjm_manager_status*>(kx_calloc(1, sizeof(_fjm_manager_status), __FILE__, __LINE__));
          payload = *status != nullptr &&
                    net->readn(fd, reinterpret_cast<char*>(*status), sizeof(_fjm_manager_status)) ==
                        static_cast<int>(sizeof(_fjm_manager_status));
          if (payload) {
            // This must come before the counts are read: a count of 2 in the other byte order
            // would look like 33554432.
            make_native(*status);
            int jc = (*status)->job_count;
            int fc = (*status)->finder_count;
            // A count the manager cannot mean is refused before anything is
            // allocated for it; the stream is then out of step.
            if (jc < 0 || fc < 0 || jc > kFjmManagerMaxRecords || fc > kFjmManagerMaxRecords) {
              payload = false;
              read_final = false;
              (*status)->job_count = 0;
              (*status)->finder_count = 0;
            } else {
              // Jobs come before finders in the stream. If the jobs fail, the finders are not read
              // and their array stays null.
              payload = read_records(*net, fd, jc, jobs) && read_records(*net, fd, fc, finders);
              if (!payload) {
                // jc and fc still hold the allocated sizes. The counts in the header are then
                // zeroed to match the arrays that are gone, since destroy_manager_status relies on
                // them.
                free_records(jobs, jc);
                free_records(finders, fc);
                (*status)->job_count = 0;
                (*status)->finder_count = 0;
              }
            }
          }
          if (!payload) err = FJM_ERR_SERVICE_EXEC;
        }
        break;
      case FJM_CMD_READ_INI:
        read_final = executed;
        if (executed) {
          int length = -1;
          // The length is checked before it sizes the allocation, whose extra byte holds the
          // terminator; 0 is accepted.
          payload = net->get_int(fd, &length) && length >= 0 && length <= kFjmManagerMaxIniBytes;
          if (payload) {
            *ini = static_cast<char*>(kx_malloc(static_cast<size_t>(length) + 1, __FILE__, __LINE__));
            payload = *ini != nullptr && net->readn(fd, *ini, length) == length;
            if (payload) {
              (*ini)[length] = '\0';
              *ini_length = length;
            }
          } else {
            // After an unusable length the next bytes could be text, so none of them may be taken
            // for the closing status byte.
            read_final = false;
          }
          if (!payload) err = FJM_ERR_SERVICE_EXEC;
        }
        break;
      case FJM_CMD_WRITE_INI:
        read_final = executed;
        if (executed) {
          // The length goes first, then exactly that many bytes, with no terminator.
          payload = net->put_int(fd, *ini_length) &&
                    net->writen(fd, *ini, *ini_length) == *ini_length;
          if (!payload) err = FJM_ERR_SERVICE_EXEC;
        }
        break;
      default:  // submit and cancel carry no payload
        break;
    }
    // A missing closing byte replaces an earlier refusal code in err.
    if (read_final && !read_status_byte(*net, fd)) err = FJM_ERR_SERVICE_EXEC;
    ok = executed && payload && read_final && err == FJM_OK;
  }
  net->close_socket(fd);
  delete net;
  return ok;
}

// Commands with a payload are turned away here, because the null outputs passed on would be
// dereferenced for them.
bool FlowJob::fjm_send_command(int command, char* name, char* spec, int& err) {
  if ((command != FJM_CMD_SUBMIT && command != FJM_CMD_CANCEL) || name == nullptr) {
    err = FJM_ERR_ARGUMENTS;
    return false;
  }
  return manager_exchange(command, name, spec, err, nullptr, nullptr, nullptr, nullptr, nullptr);
}

bool FlowJob::get_manager_status(char* spec, int& err, _fjm_manager_status** status,
                                 _fjm_manager_job_status*** jobs,
                                 _fjm_manager_finder_status*** finders) {
  if (status == nullptr || jobs == nullptr || finders == nullptr) {
    err = FJM_ERR_ARGUMENTS;
    return false;
  }
  *status = nullptr;
  *jobs = nullptr;
  *finders = nullptr;
  if (manager_exchange(FJM_CMD_STATUS, nullptr, spec, err, status, jobs, finders, nullptr, nullptr))
    return true;
  // The arrays are filled only after the status block exists, so a null status means there is
  // nothing else to free.
  if (*status != nullptr) {
    destroy_manager_status(status, jobs, finders);
  }
  *status = nullptr;
  *jobs = nullptr;
  *finders = nullptr;
  return false;
}

// The array sizes come from the status block, so it is freed last, and callers must not change its
// counts beforehand.
void FlowJob::destroy_manager_status(_fjm_manager_status** status, _fjm_manager_job_status*** jobs,
                                     _fjm_manager_finder_status*** finders) {
  if (status == nullptr || jobs == nullptr || finders == nullptr || *status == nullptr) return;
  free_records(jobs, (*status)->job_count);
  free_records(finders, (*status)->finder_count);
  kx_free(*status, __FILE__, __LINE__);
  *status = nullptr;
}

// The caller owns the returned text and frees it with kx_free. An empty file gives a non-null
// string with length 0, while a failure gives null.
char* FlowJob::read_ini_file(char* spec, int& length, int& err) {
  length = 0;
  char* text = nullptr;
  if (manager_exchange(FJM_CMD_READ_INI, nullptr, spec, err, nullptr, nullptr, nullptr, &text, &length))
    return text;
  // The buffer may already exist when the text or the closing byte fails to arrive.
  kx_free(text, __FILE__, __LINE__);
  length = 0;
  return nullptr;
}

// text needs no terminator, since only length decides how much is sent.
bool FlowJob::write_ini_file(char* spec, char* text, int length, int& err) {
  if (text == nullptr || length < 0) {
    err = FJM_ERR_ARGUMENTS;
    return false;
  }
  return manager_exchange(FJM_CMD_WRITE_INI, nullptr, spec, err, nullptr, nullptr, nullptr, &text, &length);
}
