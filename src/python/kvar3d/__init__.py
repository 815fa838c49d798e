"""kvar3d in Python: build or read a problem, solve it in the process, get numpy arrays.

    import kvar3d
    p = kvar3d.read_deck("examples/kvar3d.dat")
    r = kvar3d.solve(p)
    r.phi[i, j, k]          # the scalar flux of cell (i + 1, j + 1, k + 1)

The solver is the program's own (the same answer to the last bit); nothing is printed and no file is
written. A deck the program refuses raises DeckError (file, line, message); a run that does not
converge, or whose flux is not finite, raises SolveError with the program's words: Italian, or English
after kvar3d.set_language("en").
"""
import os
import re

import numpy as np

from . import _kvar3d

__all__ = ["Box", "Cylinder", "DeckError", "Problem", "Result", "SolveError", "language", "read_deck",
           "set_language", "solve"]


def set_language(name):
    """The language of the program's words in errors and warnings: "it" (the default) or "en"."""
    _kvar3d.set_language(name)


def language():
    """The language set by set_language: "it" or "en"."""
    return _kvar3d.language()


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

    def __repr__(self):
        return "Box(x=%r, y=%r, z=%r, sigt=%r, sigs=%r, q=%r)" % (self.x, self.y, self.z, self.sigt, self.sigs, self.q)


class Cylinder:
    """A cylinder along z about (x, y) of the given radius, between z = (low, high)."""

    def __init__(self, x, y, radius, z, sigt, sigs, q=0.0):
        self.x, self.y, self.radius, self.z = x, y, radius, tuple(z)
        self.sigt, self.sigs, self.q = sigt, sigs, q

    def line(self):
        # The deck's form: x1 y1 are the centre, x2 = -radius, y2 unused.
        return _numbers(self.x, -float(self.radius), self.y, 0.0, *self.z, self.sigt, self.sigs, self.q)

    def __repr__(self):
        return "Cylinder(x=%r, y=%r, radius=%r, z=%r, sigt=%r, sigs=%r, q=%r)" % (
            self.x, self.y, self.radius, self.z, self.sigt, self.sigs, self.q)


def _numbers(*values):
    # repr gives the shortest text that reads back to the same double.
    return " ".join(repr(float(v)) for v in values)


_FIELDS = ("title", "x", "y", "z", "background", "regions", "faces", "order", "tol")


def _intervals(name, value):
    """An axis's intervals as (width, cells) pairs, or a ValueError that names the argument."""
    try:
        out = [(float(w), int(n)) for w, n in value]
        if all(int(n) == n for _, n in value) and not isinstance(value, (str, bytes)):
            return out
    except (TypeError, ValueError):
        pass
    raise ValueError("%s: a list of intervals (width, cells), such as [(10.0, 5)] for 5 cells over 10 cm; not %r"
                     % (name, value)) from None


def _reals(name, value, count, form):
    try:
        out = tuple(float(v) for v in value)
        if len(out) == count and not isinstance(value, (str, bytes)):
            return out
    except (TypeError, ValueError):
        pass
    raise ValueError("%s: %s; not %r" % (name, form, value)) from None


def _normal(name, value):
    """A deck field in its stored form, or a ValueError that says the expected one."""
    if name in ("x", "y", "z"):
        return _intervals(name, value)
    if name == "background":
        return _reals(name, value, 3, "three numbers (sigt, sigs, q)")
    if name == "faces":
        return _reals(name, value, 6, "six numbers for x=0 x=X y=0 y=Y z=0 z=Z (0 vacuum, > 0 inflow, < 0 reflecting)")
    if name == "regions":
        try:
            out = list(value)
        except TypeError:
            out = None
        if out is None or not all(isinstance(r, (Box, Cylinder)) for r in out):
            raise ValueError("regions: a list of Box and Cylinder, such as [Box(x=(0, 2), y=(0, 2), z=(0, 3), "
                             "sigt=1.0, sigs=0.5, q=1.0)]; not %r" % (value,))
        return out
    if name == "order":  # the program says which orders it has
        try:
            if int(value) == value:
                return int(value)
        except (TypeError, ValueError):
            pass
        raise ValueError("order: an integer, 2, 4, 6 or 8; not %r" % (value,))
    if name == "tol":
        try:
            v = float(value)
        except (TypeError, ValueError):
            v = None
        if v is None or not v > 0:
            raise ValueError("tol: a positive number, such as 1e-5; not %r" % (value,))
        return v
    return str(value).replace("\n", " ")


class Problem:
    """A problem as the deck states it.

    x, y, z: lists of intervals (width, cells); background: (sigt, sigs, q) of every cell; regions:
    Box and Cylinder, in order (a later one wins where they overlap); faces: the six values for
    x=0 x=X y=0 y=Y z=0 z=Z (0 vacuum, > 0 incoming flux, < 0 reflecting); order: 2, 4, 6 or 8, or
    quadrature: "PxA" for a product set (which the deck cannot say: solve uses it, and the program needs
    --quadrature=PxA); tol: the tolerance; title: the deck's first line. Each is an attribute that can be
    read and set (a read deck's too), or changed in a copy with replace(name=value, ...); a value of the
    wrong form raises ValueError naming it, and the problem is checked as the program reads it
    (DeckError otherwise). cells: the cell counts along x, y, z.
    """

    def __init__(self, x, y, z, background, regions=(), faces=(0.0,) * 6, order=8, tol=1e-5,
                 title="a problem built in Python", quadrature=None):
        object.__setattr__(self, "_text", None)
        object.__setattr__(self, "_name", "<problem>")
        object.__setattr__(self, "_parsed", None)
        self.quadrature = quadrature
        for name, value in (("title", title), ("x", x), ("y", y), ("z", z), ("background", background),
                            ("regions", regions), ("faces", faces), ("order", order), ("tol", tol)):
            object.__setattr__(self, name, _normal(name, value))
        _read(self.text(), self._label())

    def __setattr__(self, name, value):
        if name not in _FIELDS:
            return object.__setattr__(self, name, value)
        before = getattr(self, name)
        object.__setattr__(self, name, _normal(name, value))
        try:
            _read(self.text(), self._label())
        except DeckError:
            object.__setattr__(self, name, before)  # the problem stays the one it was
            raise

    def replace(self, **changes):
        """A copy with the given attributes changed (x=..., regions=..., tol=...), checked as a whole."""
        unknown = sorted(set(changes) - set(_FIELDS) - {"quadrature"})
        if unknown:
            raise TypeError("replace: no attribute %s (the problem has %s, quadrature)" % (", ".join(unknown), ", ".join(_FIELDS)))
        values = {n: getattr(self, n) for n in _FIELDS}
        values.update({n: v for n, v in changes.items() if n != "quadrature"})
        return Problem(quadrature=changes.get("quadrature", self.quadrature), **values)

    @property
    def cells(self):
        return tuple(sum(n for _, n in axis) for axis in (self.x, self.y, self.z))

    @classmethod
    def _of_text(cls, text, name):
        p = cls.__new__(cls)
        d = _read(text, name)
        object.__setattr__(p, "quadrature", None)
        object.__setattr__(p, "_name", name)
        object.__setattr__(p, "title", d["title"])
        for axis, intervals in zip("xyz", d["intervals"]):
            object.__setattr__(p, axis, [(float(w), int(n)) for w, n in intervals])
        object.__setattr__(p, "background", tuple(d["background"]))
        object.__setattr__(p, "regions", [_region(v) for v in d["regions"]])
        object.__setattr__(p, "faces", tuple(d["faces"]))
        object.__setattr__(p, "order", d["order"])
        object.__setattr__(p, "tol", d["tol"])
        # The file's own text stands for the problem until a value changes.
        object.__setattr__(p, "_text", text)
        object.__setattr__(p, "_parsed", p._state())
        return p

    def _label(self):
        """The name the program's messages give the deck: the file's, while its text stands."""
        if self._text is not None and self._parsed == self._state():
            return self._name
        return self._name if self._parsed is None else "<%s, changed>" % os.path.basename(self._name)

    def _state(self):
        return (self.title, tuple(self.x), tuple(self.y), tuple(self.z), self.background,
                tuple(r.line() for r in self.regions), self.faces, self.order, self.tol)

    def text(self):
        """The deck's text: a read deck's own while its values are unchanged."""
        if self._text is not None and self._parsed == self._state():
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


def _region(v):
    """A region of the deck's nine values: a cylinder where x2 <= 0, else a box."""
    if v[1] <= 0:
        return Cylinder(x=v[0], y=v[2], radius=-v[1], z=(v[4], v[5]), sigt=v[6], sigs=v[7], q=v[8])
    return Box(x=(v[0], v[1]), y=(v[2], v[3]), z=(v[4], v[5]), sigt=v[6], sigs=v[7], q=v[8])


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
        d = _kvar3d.solve(problem.text(), problem._label(), s, points)
    except _kvar3d.Failure as e:
        raise DeckError(str(e)) if re.match(r"^.*?:\d+: ", str(e)) else SolveError(str(e), None) from None
    result = Result(d)
    if d["failure"]:
        raise SolveError(d["failure"], result)
    return result
