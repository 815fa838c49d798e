"""kvar3d in Python: build or read a problem, solve it in the process, get numpy arrays.

    import kvar3d
    p = kvar3d.read_deck("examples/kvar3d.dat")
    r = kvar3d.solve(p)
    r.phi[i, j, k]          # the scalar flux of cell (i + 1, j + 1, k + 1)

The solver is the program's own (the same answer to the last bit); nothing is printed and no file is
written. A deck the program refuses raises DeckError (file, line, message); a run that does not
converge, or whose flux is not finite, raises SolveError with the program's words.
"""
import os
import re

import numpy as np

from . import _kvar3d

__all__ = ["Box", "Cylinder", "DeckError", "Problem", "Result", "SolveError", "read_deck", "solve"]


class DeckError(ValueError):
    """A deck the program refuses: `file`, `line` and `message` as its one-line error gives them."""

    def __init__(self, text):
        super().__init__(text)
        m = re.match(r"^(.*?):(\d+): (.*)$", text, re.S)
        self.file, self.line, self.message = (m.group(1), int(m.group(2)), m.group(3)) if m else (None, None, text)


class SolveError(RuntimeError):
    """A run that ended without a converged, finite answer; `result` holds what it reached."""

    def __init__(self, text, result):
        super().__init__(text)
        self.result = result


class Box:
    """A box region: x, y, z are (low, high) pairs; sigt, sigs and q its material and source."""

    def __init__(self, x, y, z, sigt, sigs, q=0.0):
        self.x, self.y, self.z = tuple(x), tuple(y), tuple(z)
        self.sigt, self.sigs, self.q = sigt, sigs, q

    def line(self):
        return _numbers(*self.x, *self.y, *self.z, self.sigt, self.sigs, self.q)


class Cylinder:
    """A cylinder along z about (x, y) of the given radius, between z = (low, high)."""

    def __init__(self, x, y, radius, z, sigt, sigs, q=0.0):
        self.x, self.y, self.radius, self.z = x, y, radius, tuple(z)
        self.sigt, self.sigs, self.q = sigt, sigs, q

    def line(self):
        # The deck's form: x1 y1 are the centre, x2 = -radius, y2 unused.
        return _numbers(self.x, -float(self.radius), self.y, 0.0, *self.z, self.sigt, self.sigs, self.q)


def _numbers(*values):
    # repr gives the shortest text that reads back to the same double.
    return " ".join(repr(float(v)) for v in values)


class Problem:
    """A problem as the deck states it.

    x, y, z: lists of intervals (width, cells); background: (sigt, sigs, q) of every cell; regions:
    Box and Cylinder, in order (a later one wins where they overlap); faces: the six values for
    x=0 x=X y=0 y=Y z=0 z=Z (0 vacuum, > 0 incoming flux, < 0 reflecting); order: 2, 4, 6 or 8, or
    quadrature: "PxA" for a product set (which the deck cannot say: solve uses it, and the program needs
    --quadrature=PxA); tol: the tolerance. The problem is checked as the program reads it (DeckError
    otherwise).
    """

    def __init__(self, x, y, z, background, regions=(), faces=(0.0,) * 6, order=8, tol=1e-5,
                 title="a problem built in Python", quadrature=None):
        self.title = str(title).replace("\n", " ")
        self.x, self.y, self.z = [tuple(i) for i in x], [tuple(i) for i in y], [tuple(i) for i in z]
        self.background, self.regions = tuple(background), list(regions)
        self.faces, self.order, self.tol = tuple(faces), order, tol
        self.quadrature = quadrature
        self._text, self._name = None, "<problem>"
        self.cells = _read(self.text(), self._name)["cells"]

    @classmethod
    def _of_text(cls, text, name):
        p = cls.__new__(cls)
        p._text, p._name, p.quadrature = text, name, None
        p.cells = _read(text, name)["cells"]
        return p

    def text(self):
        """The deck's text."""
        if self._text is not None:
            return self._text
        out = [self.title, "%d %d %d %d" % (len(self.x), len(self.y), len(self.z), self.order)]
        for axis, intervals in (("x", self.x), ("y", self.y), ("z", self.z)):
            out.append("%s intervals: width, cells" % axis)
            out += ["%r %d" % (float(w), int(n)) for w, n in intervals]
        out += ["background: sigma total, sigma scattering, source", _numbers(*self.background),
                "number of regions", str(len(self.regions)),
                "regions: x1 x2 y1 y2 z1 z2 sigma total, sigma scattering, source",
                "(a box, or with x2 <= 0 a cylinder along z about (x1, y1) of radius -x2)"]
        out += [r.line() for r in self.regions]
        out += ["faces x=0 x=X y=0 y=Y z=0 z=Z", "(negative: reflecting)", _numbers(*self.faces),
                "tolerance", repr(float(self.tol))]
        return "\n".join(out) + "\n"

    def write_deck(self, path):
        """Writes the deck: the program reads it back to the same problem."""
        with open(path, "w", newline="\n") as f:
            f.write(self.text())


def _read(text, name):
    try:
        return _kvar3d.check(text, name, _kvar3d.Settings())
    except _kvar3d.Failure as e:
        raise DeckError(str(e)) from None


def read_deck(path):
    """The problem of a deck file, as the program reads it (DeckError where it would refuse it)."""
    with open(path, "rb") as f:
        text = f.read().decode("latin-1")
    return Problem._of_text(text, os.fspath(path))


class Result:
    """What solve returns: phi[i, j, k] (cells from 0, shape (nx, ny, nz)), the cell centres x, y, z
    and edges x_edges, y_edges, z_edges, passes, errphi (every pass's Errphi), converged, balance
    (source, absorption, out and in per face x=0 x=X y=0 y=Y z=0 z=Z, residual), warnings (the lines the
    program would print on standard error), detectors (one dict each, as asked), with first collision
    uncollided, and with error_bars the estimated errors of phi err_mesh, err_dirs, err_iter (absolute,
    shaped as phi)."""

    def __init__(self, d):
        for k, v in d.items():
            if k != "failure":
                setattr(self, k, v)
        self.errphi = np.asarray(self.errphi)


def solve(problem, accelerate=False, relative=False, first_collision=False, threads=None, quadrature=None,
          max_passes=None, no_limits=False, images=2, detectors=(), scheme="dd", error_bars=False):
    """Solves the problem in the process, as `kvar3d` with the matching options would.

    first_collision: True, or N for N x N rays a face of the source's box (default 16); quadrature: "PxA"
    for a product set (default: the problem's); scheme: "dd" (diamond difference) or "ld" (linear
    discontinuous, with accelerate its Krylov iteration); threads: the OpenMP threads (None: all); detectors: (label, x, y, z) points, whose
    values (as kvar3d.det gives them: cell from 0, its phi, uncollided and last-flight flux at the point)
    come in result.detectors; error_bars: solve again on the mesh split 2 x 2 x 2 and with twice the
    directions, and give each cell's estimated error (as kvar3d --error-bars). The solver runs without
    the GIL; Ctrl-C stops it with KeyboardInterrupt.
    """
    s = _kvar3d.Settings()
    quadrature = quadrature if quadrature is not None else problem.quadrature
    if quadrature is not None:
        m = re.match(r"^(\d+)x(\d+)$", str(quadrature))
        if not m or not (1 <= int(m.group(1)) <= 16 and 1 <= int(m.group(2)) <= 16):
            raise ValueError("quadrature: PxA, two integers from 1 to 16 such as 8x12, not %r" % (quadrature,))
        s.polar, s.azimuths = int(m.group(1)), int(m.group(2))
    s.no_limits = bool(no_limits)
    s.accelerate, s.relative = bool(accelerate), bool(relative)
    s.first = bool(first_collision)
    s.rays = 16 if first_collision is True or not first_collision else int(first_collision)
    s.images = int(images)
    s.threads = 0 if threads is None else int(threads)
    s.max_passes = 0 if max_passes is None else int(max_passes)
    s.summary = True  # the particle balance of the answer, as --summary gives it
    if scheme not in ("dd", "ld"):
        raise ValueError("scheme: \"dd\" or \"ld\", not %r" % (scheme,))
    s.scheme = scheme
    s.error_bars = bool(error_bars)
    points = [(str(d[0]), float(d[1]), float(d[2]), float(d[3])) for d in detectors]
    try:
        d = _kvar3d.solve(problem.text(), problem._name, s, points)
    except _kvar3d.Failure as e:
        raise DeckError(str(e)) if re.match(r"^.*?:\d+: ", str(e)) else SolveError(str(e), None) from None
    result = Result(d)
    if d["failure"]:
        raise SolveError(d["failure"], result)
    return result
