// The solver inside Python: the compiled part of the kvar3d module. It reads
// a deck from its text and solves it in the process through the program's
// own pipeline (read, trace, ordinates, iterate, judge), with every file
// muted and the warnings collected instead of printed. kvar3d/__init__.py
// builds on it.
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

#include "rays/detectors.h"
#include "solve/pipeline.h"
#include "text/language.h"

namespace py = pybind11;
using namespace kvar;

namespace {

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

py::dict check_text(const std::string& text, const std::string& name, const Settings& set) {
  Job job;
  job.set = set;
  configure(job, Ranks{}, nullptr);
  std::vector<std::string> said;
  open_text(job, text, name, &said);
  DeckNotes notes;
  read_deck(job.s, job.run.files, job.cap, &notes);
  const State& s = job.s;
  py::dict out;
  out["cells"] = py::make_tuple(s.nx, s.ny, s.nz);
  out["order"] = s.nord;
  // The deck's values as the program read them: its title line, each axis's
  // intervals (width, cells), the background, the regions' nine values, the
  // six faces and tol.
  out["title"] = text.substr(0, text.find_first_of("\r\n"));
  py::list axes[3];
  for (const DeckNotes::Interval& iv : notes.intervals) axes[iv.axis].append(py::make_tuple(iv.width, iv.cells));
  out["intervals"] = py::make_tuple(axes[0], axes[1], axes[2]);
  out["background"] = py::make_tuple(notes.background[0], notes.background[1], notes.background[2]);
  py::list regions;
  for (const DeckNotes::Region& r : notes.regions) regions.append(std::vector<double>(r.v, r.v + 9));
  out["regions"] = regions;
  out["faces"] = std::vector<double>(s.bc + 1, s.bc + 7);
  out["tol"] = s.tol;
  return out;
}

using Points = std::vector<std::tuple<std::string, double, double, double>>;  // label, x, y, z

py::dict solve_text(const std::string& text, const std::string& name, const Settings& set, const Points& points) {
  Job job;
  job.set = set;
  configure(job, Ranks{}, &stop_asked_by);
  job.run.history = true;
  std::vector<std::string> said;
  open_text(job, text, name, &said);
  for (const auto& [label, x, y, z] : points) job.detectors.push_back({label, {x, y, z}});
  std::vector<DetectorValue> values;
  {
    py::gil_scoped_release free;
    SolverScope scope(set.threads);
    try {
      solve(job);
      total_flux(job);
      error_bars(job);
      values = detector_answers(job);
    } catch (const Failure&) {
      if (stop_asked_by != 0) throw Interrupted{};  // stopped while tracing
      throw;
    }
  }
  const State& s = job.s;
  const Record& r = job.run.rec;
  if (stop_asked_by != 0 || r.stopped != 0) throw Interrupted{};
  py::list detected;
  for (std::size_t d = 0; d < values.size(); ++d) {
    const Detector& det = job.detectors[d];
    py::dict v;
    v["label"] = det.label;
    v["point"] = py::make_tuple(det.r[0], det.r[1], det.r[2]);
    v["cell"] = py::make_tuple(values[d].cell[0] - 1, values[d].cell[1] - 1, values[d].cell[2] - 1);
    v["phi"] = values[d].phi;
    v["uncollided"] = values[d].uncollided;
    v["last_flight"] = values[d].last_flight;
    detected.append(v);
  }
  const ParticleBalance& b = r.balance;
  py::dict out;
  out["failure"] = speak(failure_of(job).empty() ? job.bars.failed : failure_of(job));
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
  if (!job.phiu.empty()) out["uncollided"] = cells_array(std::move(job.phiu), s.nx, s.ny, s.nz);
  if (job.bars.done) {
    out["err_mesh"] = cells_array(std::move(job.bars.mesh), s.nx, s.ny, s.nz);
    out["err_dirs"] = cells_array(std::move(job.bars.dirs), s.nx, s.ny, s.nz);
    out["err_iter"] = cells_array(std::move(job.bars.iter), s.nx, s.ny, s.nz);
  }
  out["phi"] = cells_array(std::move(job.s.phi), s.nx, s.ny, s.nz);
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
      PyErr_SetString(failure.ptr(), speak(f.msg).c_str());
    } catch (const Interrupted&) {
      PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
  });
  // The run's settings, as the command line's options would set them.
  py::class_<Settings>(m, "Settings")
      .def(py::init<>())
      .def_readwrite("polar", &Settings::polar)
      .def_readwrite("azimuths", &Settings::azimuths)
      .def_readwrite("no_limits", &Settings::no_limits)
      .def_readwrite("accelerate", &Settings::accelerate)
      .def_readwrite("relative", &Settings::relative)
      .def_readwrite("first", &Settings::first)
      .def_readwrite("rays", &Settings::rays)
      .def_readwrite("images", &Settings::images)
      .def_readwrite("threads", &Settings::threads)
      .def_readwrite("max_passes", &Settings::max_passes)
      .def_readwrite("summary", &Settings::summary)
      .def_readwrite("error_bars", &Settings::error_bars)
      .def_property(
          "scheme", [](const Settings& s) { return s.scheme == Scheme::ld ? "ld" : "dd"; },
          [](Settings& s, const std::string& v) {
            if (v != "dd" && v != "ld") throw py::value_error("scheme: \"dd\" or \"ld\", not \"" + v + "\"");
            s.scheme = v == "ld" ? Scheme::ld : Scheme::dd;
          });
  m.def(
      "set_language",
      [](const std::string& name) {
        Language lang;
        if (!language_named(name, lang)) throw py::value_error("language: \"it\" or \"en\", not \"" + name + "\"");
        set_language(lang);
      },
      "The language of the messages, warnings and failures: \"it\" (Italian, the default) or \"en\"",
      py::arg("name"));
  m.def("language", [] { return language() == Language::english ? "en" : "it"; },
        "The language of the messages: \"it\" or \"en\"");
  m.def("check", &check_text, "Reads a deck's text as the program does: its cells and order, or Failure",
        py::arg("text"), py::arg("name"), py::arg("settings"));
  m.def("solve", &solve_text, "Solves a deck's text in the process; points: (label, x, y, z) detectors",
        py::arg("text"), py::arg("name"), py::arg("settings"), py::arg("points"));
}
