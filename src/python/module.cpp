// The solver inside Python: the compiled part of the kvar3d module. It reads
// a deck from its text and solves it in the process, as the program does
// step by step (read, trace, ordinates, iterate), with every file muted and
// the warnings collected instead of printed. kvar3d/__init__.py builds on it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <omp.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "input/check.h"
#include "input/deck.h"
#include "iterate/particle_balance.h"
#include "iterate/pass.h"
#include "iterate/run.h"
#include "iterate/source.h"
#include "quadrature/ordinates.h"
#include "rays/detectors.h"
#include "rays/first_collision.h"
#include "state/state.h"
#include "text/files.h"

namespace py = pybind11;
using namespace kvar;

namespace {

// The deck's text as the files' deck, every output muted (nothing is opened).
void open_text(Files& f, const std::string& text, const std::string& name) {
  mute_files(f);
  f.deck_name = name;
  f.copy = text;
  f.deck = f.copy.empty() ? std::fopen("/dev/null", "r") : fmemopen(f.copy.data(), f.copy.size(), "r");
}

// What the command line would set.
struct Settings {
  int polar = 0, azimuths = 0;  // a product set; 0: the deck's order
  bool no_limits = false;
};

void read_into(State& s, Files& f, const Settings& set) {
  s.polar = set.polar;
  s.azimuths = set.azimuths;
  Capacity cap;
  cap.unlimited = set.no_limits;
  read_deck(s, f, cap);
}

// The signal that asked a solve to stop (Ctrl-C while the solver holds the process).
volatile std::sig_atomic_t stop_asked_by = 0;
void on_signal(int sig) { stop_asked_by = sig; }

// A solve stopped by a signal: KeyboardInterrupt in Python.
struct Interrupted {};

// While the solver runs: its OpenMP threads, and SIGINT and SIGTERM asking it
// to stop at the end of the pass under way; both as before afterwards.
class SolverScope {
 public:
  explicit SolverScope(int threads) : threads_before_(omp_get_max_threads()) {
    if (threads > 0) omp_set_num_threads(threads);
    stop_asked_by = 0;
    struct sigaction ours {};
    ours.sa_handler = on_signal;
    sigemptyset(&ours.sa_mask);
    sigaction(SIGINT, &ours, &int_before_);
    sigaction(SIGTERM, &ours, &term_before_);
  }
  ~SolverScope() {
    sigaction(SIGINT, &int_before_, nullptr);
    sigaction(SIGTERM, &term_before_, nullptr);
    omp_set_num_threads(threads_before_);
  }
  SolverScope(const SolverScope&) = delete;
  SolverScope& operator=(const SolverScope&) = delete;

 private:
  int threads_before_;
  struct sigaction int_before_ {}, term_before_ {};
};

// A field handed to numpy without a copy: the array keeps it alive.
py::array_t<double> cells_array(Field&& f, int nx, int ny, int nz) {
  auto* owned = new Field(std::move(f));
  py::capsule free_it(owned, [](void* p) { delete static_cast<Field*>(p); });
  const py::ssize_t d = sizeof(double);
  // phi[i, j, k] from 0: i fastest in memory, as the state keeps it.
  return py::array_t<double>({py::ssize_t(nx), py::ssize_t(ny), py::ssize_t(nz)},
                             {d, d * nx, d * py::ssize_t(nx) * ny}, owned->data(), free_it);
}

// Cell centres or edges of an axis, from index `from` to `to` of v.
py::array_t<double> axis_array(const std::vector<double>& v, int from, int to) {
  return py::array_t<double>(py::ssize_t(to - from + 1), v.data() + from);
}

py::dict check(const std::string& text, const std::string& name, const Settings& set) {
  Files f;
  open_text(f, text, name);
  State s;
  read_into(s, f, set);
  py::dict out;
  out["cells"] = py::make_tuple(s.nx, s.ny, s.nz);
  out["order"] = s.nord;
  return out;
}

struct SolveOptions {
  Settings set;
  bool accelerate = false, relative = false;
  int rays = 0;  // first collision with rays x rays directions a face; 0: none
  int images = 2;
  int threads = 0;  // 0: what OpenMP offers
  int max_passes = 0;
  std::vector<std::tuple<std::string, double, double, double>> detectors;  // label, x, y, z
};

py::dict solve(const std::string& text, const std::string& name, const SolveOptions& o) {
  State s;
  Run run;
  std::vector<std::string> said;
  open_text(run.files, text, name);
  run.files.said = &said;
  read_into(s, run.files, o.set);
  run.accelerate = o.accelerate;
  run.relative = o.relative;
  run.history = true;
  if (o.max_passes > 0) run.pass_limit = o.max_passes;
  run.sweeper.isa = best_isa();
  run.sweeper.threads = o.threads;
  run.stop = &stop_asked_by;
  Field phiu, collided;
  std::vector<Detector> dets;
  for (const auto& [label, x, y, z] : o.detectors) dets.push_back({label, {x, y, z}});
  if (!dets.empty()) check_detectors(s, dets, "detectors");
  std::vector<DetectorValue> values;
  ParticleBalance b;
  {
    py::gil_scoped_release free;
    SolverScope scope(o.threads);
    try {
      if (o.rays > 0) {
        check_first_collision(s, run.files);
        phiu = uncollided_flux(s, o.rays, o.images, run);
        collided = collided_source(s, phiu);
        run.fixed = &collided;
      }
      build_ordinates(s, run.files);
      source_iteration(s, run);
      b = particle_balance(s, fixed_source(s, run));  // of the collided flux in first collision, as --summary
      finish_balance(b);
      if (o.rays > 0) add_uncollided(s, phiu);
      if (!dets.empty() && run.rec.stopped == 0 && stop_asked_by == 0)
        values = detector_values(s, run, dets, {o.rays > 0, o.rays > 0 ? o.rays : 16, o.images});
    } catch (const Failure&) {
      if (stop_asked_by != 0) throw Interrupted{};  // stopped while tracing
      throw;
    }
  }
  const Record& r = run.rec;
  if (stop_asked_by != 0 || r.stopped != 0) throw Interrupted{};
  py::list detected;
  for (std::size_t d = 0; d < values.size(); ++d) {
    py::dict v;
    v["label"] = dets[d].label;
    v["point"] = py::make_tuple(dets[d].r[0], dets[d].r[1], dets[d].r[2]);
    v["cell"] = py::make_tuple(values[d].cell[0] - 1, values[d].cell[1] - 1, values[d].cell[2] - 1);
    v["phi"] = values[d].phi;
    v["uncollided"] = values[d].uncollided;
    v["last_flight"] = values[d].last_flight;
    detected.append(v);
  }
  py::dict out;
  out["failure"] = end_failure(r, s.tol, o.max_passes);
  out["passes"] = r.iter;
  out["errphi"] = r.history;
  out["converged"] = r.converged;
  out["warnings"] = said;
  out["detectors"] = detected;
  py::dict bal;
  bal["source"] = b.source;
  bal["absorption"] = b.absorption;
  bal["out"] = std::vector<double>(b.out, b.out + 6);
  bal["in"] = std::vector<double>(b.in, b.in + 6);
  bal["residual"] = b.residual;
  out["balance"] = bal;
  out["x"] = axis_array(s.xc, 1, s.nx);
  out["y"] = axis_array(s.yc, 1, s.ny);
  out["z"] = axis_array(s.zc, 1, s.nz);
  out["x_edges"] = axis_array(s.xe, 1, s.nx + 1);
  out["y_edges"] = axis_array(s.ye, 1, s.ny + 1);
  out["z_edges"] = axis_array(s.ze, 1, s.nz + 1);
  if (o.rays > 0) out["uncollided"] = cells_array(std::move(phiu), s.nx, s.ny, s.nz);
  out["phi"] = cells_array(std::move(s.phi), s.nx, s.ny, s.nz);
  return out;
}

}  // namespace

PYBIND11_MODULE(_kvar3d, m) {
  m.doc() = "kvar3d's solver in the process (the kvar3d package builds on it)";
  static py::exception<Failure> failure(m, "Failure", PyExc_RuntimeError);
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const Failure& f) {
      PyErr_SetString(failure.ptr(), f.msg.c_str());
    } catch (const Interrupted&) {
      PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
  });
  py::class_<Settings>(m, "Settings")
      .def(py::init<>())
      .def_readwrite("polar", &Settings::polar)
      .def_readwrite("azimuths", &Settings::azimuths)
      .def_readwrite("no_limits", &Settings::no_limits);
  py::class_<SolveOptions>(m, "SolveOptions")
      .def(py::init<>())
      .def_readwrite("settings", &SolveOptions::set)
      .def_readwrite("accelerate", &SolveOptions::accelerate)
      .def_readwrite("relative", &SolveOptions::relative)
      .def_readwrite("rays", &SolveOptions::rays)
      .def_readwrite("images", &SolveOptions::images)
      .def_readwrite("threads", &SolveOptions::threads)
      .def_readwrite("max_passes", &SolveOptions::max_passes)
      .def_readwrite("detectors", &SolveOptions::detectors);
  m.def("check", &check, "Reads a deck's text as the program does: its cells and order, or Failure",
        py::arg("text"), py::arg("name"), py::arg("settings"));
  m.def("solve", &solve, "Solves a deck's text in the process", py::arg("text"), py::arg("name"),
        py::arg("options"));
}
