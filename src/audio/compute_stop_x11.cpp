#include "audio/compute_stop.h"

#include <dlfcn.h>

#include <ggml-backend.h>

// whisper.cpp computes its graphs through ggml_backend_sched_graph_compute, and sets no abort
// check on the scheduler's back-ends. This program defines that function itself: the dynamic
// linker binds libwhisper's calls to the program's definition before libggml-base's, and ours
// hands the back-ends this thread's flag, then calls ggml's own. Nothing of whisper.cpp is patched,
// and with no ComputeStop in force the call goes straight through.
namespace quibbet {
namespace {

thread_local const std::atomic<bool>* stop_flag = nullptr;

using SchedCompute = ggml_status (*)(ggml_backend_sched_t, ggml_cgraph*);

SchedCompute next_in_chain() {
  static const SchedCompute next =
      reinterpret_cast<SchedCompute>(dlsym(RTLD_NEXT, "ggml_backend_sched_graph_compute"));
  return next;
}

bool stop_asked(void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load(std::memory_order_relaxed); }

// Gives each back-end of `sched` that has an abort check (ggml's CPU back-end does) this one.
void set_abort(ggml_backend_sched_t sched, ggml_abort_callback check, const std::atomic<bool>* flag) {
  for (int i = 0; i < ggml_backend_sched_get_n_backends(sched); ++i) {
    ggml_backend_t backend = ggml_backend_sched_get_backend(sched, i);
    ggml_backend_dev_t dev = ggml_backend_get_device(backend);
    ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;
    if (!reg) continue;
    const auto set = reinterpret_cast<ggml_backend_set_abort_callback_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_abort_callback"));
    if (set) set(backend, check, const_cast<std::atomic<bool>*>(flag));
  }
}

}  // namespace

ComputeStop::ComputeStop(const std::atomic<bool>* flag) { stop_flag = flag; }
ComputeStop::~ComputeStop() { stop_flag = nullptr; }

bool compute_stops_inside() { return next_in_chain() != nullptr && next_in_chain() != &ggml_backend_sched_graph_compute; }

}  // namespace quibbet

extern "C" ggml_status ggml_backend_sched_graph_compute(ggml_backend_sched_t sched, ggml_cgraph* graph) {
  using namespace quibbet;
  const SchedCompute next = next_in_chain();
  if (!next) return GGML_STATUS_FAILED;
  const std::atomic<bool>* flag = stop_flag;
  if (!flag) return next(sched, graph);
  set_abort(sched, stop_asked, flag);
  const ggml_status status = next(sched, graph);
  set_abort(sched, nullptr, nullptr);  // the back-end outlives the flag
  return status;
}
