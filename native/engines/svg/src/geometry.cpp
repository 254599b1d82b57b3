// Transform text, path data and content bounds.
//
// Path arithmetic follows the path library step by step in the interpreter's
// complex arithmetic (a real operand becomes x+0j, quotients scale by the
// larger part of the divisor), so the points come out bit for bit as there.
#include <cmath>

#include "svg/svg.hpp"

namespace svg {

// Row i of a times column j of b. Applied to a point, the product acts with b first and a second;
// parse_transform and extreme_points both depend on that order.
Matrix multiply(const Matrix &a, const Matrix &b) {
    Matrix r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[i * 3 + j] = a[i * 3] * b[j] + a[i * 3 + 1] * b[3 + j] + a[i * 3 + 2] * b[6 + j];
    return r;
}

namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Too few values reports how many came, too many reports just the expected number, as the
// interpreter's two messages do.
[[noreturn]] void unpack_error(size_t expected, size_t got) {
    if (got < expected)
        throw Error{Error::Value, "not enough values to unpack (expected " + std::to_string(expected) +
                                      ", got " + std::to_string(got) + ")"};
    throw Error{Error::Value, "too many values to unpack (expected " + std::to_string(expected) + ")"};
}

[[noreturn]] void index_error() { throw Error{Error::Index, "list index out of range"}; }

}  // namespace

// Folds the commands from left to right into one matrix. In "translate(10) scale(2)" the scale
// reaches the point first, so x = 3 becomes 3 * 2 + 10 = 16. Text that does not form a command is
// passed over, and a text without commands gives the identity.
Matrix parse_transform(std::string_view s) {
    Matrix r = identity();
    size_t i = 0, n = s.size();
    while (i < n) {
        if (!ascii_letter(s[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < n && ascii_letter(s[j])) ++j;
        // ([a-zA-Z]+)\(([^)]+)\)
        if (j >= n || s[j] != '(') {
            // The whole run of letters is skipped, since a later start within it would meet the
            // same character in place of "(".
            i = j;
            continue;
        }
        size_t close = s.find(')', j + 1);
        // The pattern needs at least one character between the parentheses, so "scale()" is no
        // match and is skipped without an error.
        if (close == std::string_view::npos || close == j + 1) {
            i = j + 1;
            continue;
        }
        std::string_view name = s.substr(i, j - i);
        std::string args(s.substr(j + 1, close - j - 1));
        i = close + 1;
        for (auto &c : args)
            if (c == ',') c = ' ';
        std::vector<double> v;
        // Numbers are read before the name is looked at, so a bad number is reported ahead of an
        // unsupported command.
        for (auto piece : split_py(args)) v.push_back(read_float(piece));

        Matrix m = identity();
        if (name == "translate") {
            if (v.empty()) index_error();
            m[2] = v[0];
            m[5] = v.size() > 1 ? v[1] : 0.0;
        } else if (name == "scale") {
            if (v.empty()) index_error();
            m[0] = v[0];
            // One factor scales both axes: "scale(2)" equals "scale(2 2)", whereas a lone
            // translate value leaves y unmoved.
            m[4] = v.size() > 1 ? v[1] : v[0];
        } else if (name == "rotate") {
            if (v.empty()) index_error();
            double a = v[0] * (M_PI / 180.0);
            double c = std::cos(a), sn = std::sin(a);
            m[0] = c;
            m[1] = -sn;
            m[3] = sn;
            m[4] = c;
            // Only exactly three values give a centre; with any other count the turn is about the
            // origin and the extra values are ignored. The offsets keep the centre fixed: 90
            // degrees about (10, 0) gives offsets 10 and -10, up to rounding, which map (10, 0) to
            // itself.
            if (v.size() == 3) {
                double cx = v[1], cy = v[2];
                m[2] = cx - cx * c + cy * sn;
                m[5] = cy - cx * sn - cy * c;
            }
        } else if (name == "matrix") {
            if (v.size() != 6) unpack_error(6, v.size());
            // The text lists the matrix column by column while Matrix is row-major: "matrix(1 0 0
            // 1 5 6)" must put 5 in m[2] and 6 in m[5].
            m = {v[0], v[2], v[4], v[1], v[3], v[5], 0, 0, 1};
        } else {
            throw Error{Error::Value, "Unsupported transform command: " + std::string(name)};
        }
        r = multiply(r, m);
    }
    return r;
}

// --------------------------------------------------------------- paths ----

namespace {

struct C {
    double re, im;
};
C R(double x) { return {x, 0.0}; }
C add(C a, C b) { return {a.re + b.re, a.im + b.im}; }
C sub(C a, C b) { return {a.re - b.re, a.im - b.im}; }
// The full product is computed even when a factor comes from R(), because its zero imaginary part
// matters: infinity times 0.0 makes a nan that a real-only shortcut would lose.
C mul(C a, C b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
C neg(C a) { return {-a.re, -a.im}; }
C quot(C a, C b) {
    double abr = b.re < 0 ? -b.re : b.re, abi = b.im < 0 ? -b.im : b.im;
    // Dividing by the larger part keeps the ratio within [-1, 1] for finite divisors and avoids
    // squaring them. For 1 / 2j the second branch has ratio 0 and denom 2, giving -0.5j.
    if (abr >= abi) {
        if (abr == 0.0) throw Error{Error::ZeroDivision, "complex division by zero"};
        double ratio = b.im / b.re, denom = b.re + b.im * ratio;
        return {(a.re + a.im * ratio) / denom, (a.im - a.re * ratio) / denom};
    }
    if (abi >= abr) {
        double ratio = b.re / b.im, denom = b.re * ratio + b.im;
        return {(a.re * ratio + a.im) / denom, (a.im * ratio - a.re) / denom};
    }
    // Reached when a part of the divisor is nan, as both comparisons are then false.
    return {NAN, NAN};
}
// numpy's complex quotient (the path library's rotation is a numpy scalar):
// scaled by the reciprocal of the denominator, no error on zero
C nquot(C a, C b) {
    double abr = std::fabs(b.re), abi = std::fabs(b.im);
    if (abr >= abi) {
        // Dividing by the zero itself yields infinities or nan, where quot() throws.
        if (abr == 0 && abi == 0) return {a.re / abr, a.im / abr};
        double rat = b.im / b.re, scl = 1.0 / (b.re + b.im * rat);
        return {(a.re + a.im * rat) * scl, (a.im - a.re * rat) * scl};
    }
    double rat = b.re / b.im, scl = 1.0 / (b.im + b.re * rat);
    return {(a.re * rat + a.im) * scl, (a.im * rat - a.re) * scl};
}
const C J{0.0, 1.0};
// float(x) + float(y) * 1j
C pair(double x, double y) { return add(R(x), mul(R(y), J)); }
// The arc's real arithmetic runs on numpy scalars: IEEE division and square
// root (inf or nan, never an exception).
double fdiv(double a, double b) { return a / b; }
double checked_sqrt(double x) { return std::sqrt(x); }
double degrees(double x) { return x * (180.0 / M_PI); }
// Rounding can push a cosine just past 1, where acos would give nan; a nan input is passed on
// unchanged.
double clip(double x) { return std::isnan(x) ? x : x < -1 ? -1.0 : x > 1 ? 1.0 : x; }
// cmath.exp(1j * phi); an infinite phi gives nan+nanj (the real part is nan)
C unit(double phi) {
    C z = mul(J, R(phi));
    // For a finite phi the real part of z is zero, so the factor is 1 and the result is cos(phi) +
    // sin(phi)j.
    double l = std::exp(z.re);
    return {l * std::cos(z.im), l * std::sin(z.im)};
}

// One drawn piece of a path. A Line uses start and end, a Quad adds c1, a Cubic c1 and c2, and an
// Arc the fields filled in by make_arc. path_points builds these by position, so the order of the
// fields matters.
struct Segment {
    enum Kind { Line, Quad, Cubic, Arc } kind;
    C start, c1, c2, end;  // controls of the curves
    // arc parameters
    C radius, center, rot;
    double theta = 0, delta = 0;
    // a smooth quadratic drawn from an undefined point: its control is undefined too
    bool control_undefined = false;

    // t is an integer because path_points asks just for the ends, 0 and 1. The formulas still run
    // in full: zero times an infinite control is nan, and an arc's start comes from its centre and
    // angles, so rounding may set it slightly apart from the stored start.
    C point(int t) const {
        switch (kind) {
            case Line:
                return add(start, mul(sub(end, start), R(t)));
            case Quad: {
                int tc = 1 - t;
                return add(add(mul(R(tc * tc), start), mul(R(2 * tc * t), c1)), mul(R(t * t), end));
            }
            case Cubic: {
                // The cubic in nested form, start + t(x), with y and z as the inner terms. For
                // start 0, controls 1 and 2, end 4 and t = 1: z is 1, y is 1, x is 4, and the
                // result is 4.
                C z = add(add(neg(start), mul(R(3), sub(c1, c2))), end);
                C y = add(sub(mul(R(3), add(start, c2)), mul(R(6), c1)), mul(R(t), z));
                C x = add(mul(R(3), sub(c1, start)), mul(R(t), y));
                return add(start, mul(R(t), x));
            }
            case Arc: {
                // Multiplies by pi before dividing by 180, unlike make_arc, which multiplies by
                // the ready quotient. Regrouping either one could change the last bits of a point.
                double angle = (theta + t * delta) * M_PI / 180;
                double cosphi = rot.re, sinphi = rot.im, rx = radius.re, ry = radius.im;
                double x = rx * cosphi * std::cos(angle) - ry * sinphi * std::sin(angle) + center.re;
                double y = rx * sinphi * std::cos(angle) + ry * cosphi * std::sin(angle) + center.im;
                return add(R(x), mul(R(y), J));
            }
        }
        return start;
    }
};

// Turns the end points, radii and flags of an arc into centre, start angle and angular span. From
// (0, 0) to (2, 0) with radii 1, no rotation and sweep set, the centre is (1, 0), theta 180 and
// delta 180. The caller must rule out zero radii first, since quot() would throw on them.
Segment make_arc(C start, C radius_in, double rotation, bool large_arc, bool sweep, C end) {
    if (start.re == end.re && start.im == end.im) throw Error{Error::Assertion, ""};
    Segment s{Segment::Arc, start, {}, {}, end, {}, {}, {}};
    s.radius = add(R(std::fabs(radius_in.re)), mul(J, R(std::fabs(radius_in.im))));
    double phi = rotation * (M_PI / 180.0);
    s.rot = unit(phi);

    double rx = s.radius.re, ry = s.radius.im;
    double rx_sqd = rx * rx, ry_sqd = ry * ry;
    // Half the vector from end to start, turned back by the rotation, so that the ellipse's axes
    // lie along x and y for the steps below.
    C zp1 = nquot(mul(nquot(R(1), s.rot), sub(start, end)), R(2));
    double x1p = zp1.re, y1p = zp1.im;
    double x1p_sqd = x1p * x1p, y1p_sqd = y1p * y1p;
    double radius_check = fdiv(x1p_sqd, rx_sqd) + fdiv(y1p_sqd, ry_sqd);
    // Above 1 the ellipse is too small to reach both points, so both radii grow by the same
    // factor. With radii 1 and end points 4 apart, x1p is 2 in size, the check gives 4 and the
    // radii become 2.
    if (radius_check > 1) {
        rx *= std::sqrt(radius_check);
        ry *= std::sqrt(radius_check);
        s.radius = add(R(rx), mul(J, R(ry)));
        rx_sqd = rx * rx;
        ry_sqd = ry * ry;
    }
    double tmp = rx_sqd * y1p_sqd + ry_sqd * x1p_sqd;
    double radicand = fdiv(rx_sqd * ry_sqd - tmp, tmp);
    // After scaling, the radicand should be zero but may come out slightly negative, and its root
    // would be nan. Values within 1e-08 of zero therefore count as zero, which puts the centre
    // midway between the end points.
    bool close = std::isfinite(radicand) && std::fabs(radicand) <= 1e-08;
    double radical = close ? 0.0 : checked_sqrt(radicand);
    C inner = sub(R(fdiv(rx * y1p, ry)), quot(mul(mul(J, R(ry)), R(x1p)), R(rx)));
    // Two ellipses of this size pass through both points; the flags choose between their centres
    // through the sign of the root, negative when they are equal.
    C cp = large_arc == sweep ? mul(R(close ? 0.0 : -radical), inner) : mul(R(radical), inner);
    // The centre was found in the turned frame, so it is rotated forward again and moved by the
    // midpoint of start and end.
    s.center = add(mul(unit(phi), cp), quot(add(start, end), R(2)));

    // u1 and u2 are the start and end seen from the centre, with each axis divided by its radius,
    // so they lie on the unit circle and acos of their parts gives angles.
    C u1 = add(R(fdiv(x1p - cp.re, rx)), quot(mul(J, R(y1p - cp.im)), R(ry)));
    C u2 = add(R(fdiv(-x1p - cp.re, rx)), quot(mul(J, R(-y1p - cp.im)), R(ry)));
    u1 = add(R(clip(u1.re)), mul(J, R(clip(u1.im))));
    u2 = add(R(clip(u2.re)), mul(J, R(clip(u2.im))));

    // acos yields 0 to 180 degrees only, so the sign of the imaginary part decides the half. On
    // the axis itself the angle is 0 or 180.
    if (u1.im > 0)
        s.theta = degrees(std::acos(u1.re));
    else if (u1.im < 0)
        s.theta = -degrees(std::acos(u1.re));
    else
        s.theta = u1.re > 0 ? 0 : 180;
    double det_uv = u1.re * u2.im - u1.im * u2.re;
    double acosand = clip(u1.re * u2.re + u1.im * u2.im) + 0.0;
    // The determinant's sign gives the direction of the shorter turn from u1 to u2; when it is
    // zero the points coincide or lie opposite, and the dot product tells which.
    if (det_uv > 0)
        s.delta = degrees(std::acos(acosand));
    else if (det_uv < 0)
        s.delta = -degrees(std::acos(acosand));
    else
        s.delta = (u1.re * u2.re + u1.im * u2.im) > 0 ? 0 : 180;
    // Moves delta by a full turn to suit the flags. Without sweep, 90 becomes -270; with sweep and
    // a large arc, -90 becomes 270.
    if (!sweep && s.delta >= 0)
        s.delta -= 360;
    else if (large_arc && s.delta <= 0)
        s.delta += 360;
    return s;
}

// The letter e is not among these, so an exponent such as "1e5" is not cut in two when path_points
// splits the text.
bool is_command(char c) {
    switch (c) {
        case 'M': case 'm': case 'Z': case 'z': case 'L': case 'l': case 'H': case 'h':
        case 'V': case 'v': case 'C': case 'c': case 'S': case 's': case 'Q': case 'q':
        case 'T': case 't': case 'A': case 'a':
            return true;
        default:
            return false;
    }
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// Length of [-+]?[0-9]*\.?[0-9]+(?:[eE][-+]?[0-9]+)? matched at s[i], or 0.
size_t float_at(std::string_view s, size_t i) {
    size_t p = i, n = s.size();
    if (p < n && (s[p] == '+' || s[p] == '-')) ++p;
    size_t d = p;
    while (d < n && digit(s[d])) ++d;
    size_t end;
    // A point is taken only with a digit after it: "5." matches just "5", and "1.5.5" reads as 1.5
    // and then .5.
    if (d < n && s[d] == '.' && d + 1 < n && digit(s[d + 1])) {
        end = d + 1;
        while (end < n && digit(s[end])) ++end;
    } else if (d > p) {
        end = d;
    } else {
        return 0;
    }
    if (end < n && (s[end] == 'e' || s[end] == 'E')) {
        size_t e = end + 1;
        if (e < n && (s[e] == '+' || s[e] == '-')) ++e;
        size_t ed = e;
        while (ed < n && digit(s[ed])) ++ed;
        // The exponent counts only if it has digits; "1e" and "1e+" both match as "1".
        if (ed > e) end = ed;
    }
    return end - i;
}

// Length of the interpreter whitespace character at s[i], or 0.
size_t space_at(std::string_view s, size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return is_py_space(b) ? 1 : 0;
    // The two-byte spaces are matched directly by their second byte: U+0085 and U+00A0.
    if (b == 0xc2 && i + 1 < s.size()) {
        auto c = static_cast<unsigned char>(s[i + 1]);
        return (c == 0x85 || c == 0xa0) ? 2 : 0;
    }
    if ((b == 0xe1 || b == 0xe2 || b == 0xe3) && i + 2 < s.size()) {
        // Joins the low 4, 6 and 6 bits of a three-byte sequence: e3 80 80 becomes U+3000. The
        // length check above keeps the reads within the text.
        char32_t c = ((b & 0x0f) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3f) << 6) |
                     (static_cast<unsigned char>(s[i + 2]) & 0x3f);
        return is_py_space(c) ? 3 : 0;
    }
    return 0;
}

// text is a view into the path data, so a token is valid only while that text lives.
struct Token {
    bool command;
    std::string_view text;
};

void tokenize_plain(std::string_view s, std::vector<Token> &out) {
    size_t i = 0;
    while (i < s.size()) {
        size_t len = float_at(s, i);
        if (len) {
            out.push_back({false, s.substr(i, len)});
            i += len;
        } else {
            // Anything that starts no number is stepped over one byte at a time, so "10;20" yields
            // 10 and 20 without an error.
            ++i;
        }
    }
}

void tokenize_arc(std::string_view s, std::vector<Token> &out) {
    size_t pos = 0, n = s.size();
    int field = 0;
    while (true) {
        while (pos < n) {
            if (s[pos] == ',') {
                ++pos;
                continue;
            }
            size_t sp = space_at(s, pos);
            if (!sp) break;
            pos += sp;
        }
        if (pos >= n) return;
        size_t len = 0;
        // Fields 3 and 4 of each group of seven are the arc flags, which may be written without a
        // separator. In "5 5 0 01 10 20" the "01" is split into 0 and 1, making seven numbers; as
        // one number it would leave six.
        if ((field % 7 == 3 || field % 7 == 4) && (s[pos] == '0' || s[pos] == '1')) len = 1;
        if (!len) len = float_at(s, pos);
        // The rest of the piece is dropped at the first thing that is no number, where
        // tokenize_plain would search on.
        if (!len) return;
        out.push_back({false, s.substr(pos, len)});
        pos += len;
        ++field;
    }
}

int args_of(char c) {
    switch (c) {
        case 'M': case 'L': case 'T': return 2;
        case 'H': case 'V': return 1;
        case 'C': return 6;
        case 'S': case 'Q': return 4;
        case 'A': return 7;
        default: return 0;
    }
}

double num(const Token &t) {
    if (auto v = read_float_ascii(t.text)) return *v;
    return read_float(t.text);  // a command letter taken as a number
}

// The interpreter's errors for arithmetic on the undefined current point
// (None in the path library) and for reading its coordinates.
[[noreturn]] void undefined_operand(const char *op, const char *left, const char *right) {
    throw Error{Error::Type, std::string("unsupported operand type(s) for ") + op + ": '" + left + "' and '" + right + "'"};
}
[[noreturn]] void undefined_coordinate(const char *name) {
    throw Error{Error::Attribute, std::string("'NoneType' object has no attribute '") + name + "'"};
}

}  // namespace

// Works in three passes: split the text into tokens, turn the tokens into segments, then take
// points from the segments. An error in any pass throws, so no partial list is returned.
std::vector<Point> path_points(std::string_view d) {
    std::vector<Token> tokens;
    {
        char command = 0;
        size_t from = 0;
        // Hands the text since the last command letter to the reader that this command needs. Text
        // before the first letter goes through tokenize_plain.
        auto chunk = [&](size_t to) {
            std::string_view part = d.substr(from, to - from);
            if (command == 'A' || command == 'a')
                tokenize_arc(part, tokens);
            else
                tokenize_plain(part, tokens);
        };
        for (size_t i = 0; i < d.size(); ++i) {
            if (is_command(d[i])) {
                chunk(i);
                command = d[i];
                tokens.push_back({true, d.substr(i, 1)});
                from = i + 1;
            }
        }
        // The loop flushes only on meeting a command letter, so the text after the last one is
        // flushed here.
        chunk(d.size());
    }

    std::vector<Segment> segs;
    size_t k = 0, n = tokens.size();
    // Counts command tokens as well as numbers. In "L 10 M 5 5" the check for L therefore passes,
    // and the M is then popped as a number.
    auto remaining = [&] { return static_cast<long long>(n - k); };
    // Each call advances k, so the order of calls matters. The cases below pop in separate
    // declarators or around a comma operator, which fix that order; two pops as arguments of one
    // call would not.
    auto pop = [&] { return num(tokens[k++]); };
    C cur{0.0, 0.0}, start_pos{0.0, 0.0};
    // Until the first moveto there is no subpath start. A close before it
    // draws a segment towards that missing start and leaves the current
    // point undefined: relative commands, H, V and an arc from there fail
    // while the text is read, absolute commands set the point again, and the
    // closing segment fails only when points are taken, so an error later in
    // the text is reported first.
    bool have_start = false, cur_undefined = false, open_close = false;
    // x += current point, with the current point undefined
    auto relative_to_undefined = [] { undefined_operand("+=", "complex", "NoneType"); };
    char command = 0, last_command = 0;
    bool absolute = true;
    while (k < n) {
        if (tokens[k].command) {
            last_command = command;
            char c = tokens[k++].text[0];
            absolute = c >= 'A' && c <= 'Z';
            command = absolute ? c : static_cast<char>(c - 'a' + 'A');
        } else {
            // Numbers with no command in force, at the start or after a close. For "10 20" there
            // are 2 words and 2 tokens remaining, so count is 0.
            if (!command) {
                Error e{Error::PathImplicit, "", std::string(d)};
                e.count = static_cast<long long>(split_py(d).size()) - remaining();
                throw e;
            }
            // An implicit repeat also counts as the previous command, so repeated S or T groups
            // reflect the control of the group before.
            last_command = command;
        }
        // Checked before any pop, so k cannot run past the tokens: "L 10" fails with expected 2
        // and count 1.
        if (remaining() < args_of(command)) {
            Error e{Error::PathShort, std::string(d), std::string(1, command)};
            e.expected = args_of(command);
            e.count = remaining();
            throw e;
        }
        switch (command) {
            case 'M': {
                double x = pop(), y = pop();
                C pos = pair(x, y);
                if (!absolute && cur_undefined) undefined_operand("+=", "NoneType", "complex");
                cur = absolute ? pos : add(cur, pos);
                cur_undefined = false;
                start_pos = cur;
                have_start = true;
                // Further pairs after a moveto are lines, and absolute is left as it was, so those
                // after "m" are relative. The move itself adds no segment.
                command = 'L';
                break;
            }
            case 'Z':
                if (!have_start) {
                    open_close = true;
                    cur_undefined = true;
                    command = 0;
                    break;
                }
                // A subpath already back at its start gets no zero-length closing line.
                if (!(cur.re == start_pos.re && cur.im == start_pos.im))
                    segs.push_back({Segment::Line, cur, {}, {}, start_pos});
                cur = start_pos;
                // Clearing the command makes numbers directly after a close an error, and stops a
                // following S or T from reflecting an older control.
                command = 0;
                break;
            case 'L': {
                double x = pop(), y = pop();
                C pos = pair(x, y);
                if (!absolute && cur_undefined) relative_to_undefined();
                if (!absolute) pos = add(pos, cur);
                segs.push_back({Segment::Line, cur, {}, {}, pos});
                cur = pos;
                cur_undefined = false;
                break;
            }
            case 'H': {
                double x = pop();
                if (cur_undefined) undefined_coordinate("imag");
                C pos = add(R(x), mul(R(cur.im), J));
                // Only x is shifted, because the y of pos is already the current one.
                if (!absolute) pos = add(pos, R(cur.re));
                segs.push_back({Segment::Line, cur, {}, {}, pos});
                cur = pos;
                break;
            }
            case 'V': {
                // Tested before the number is popped, whereas H pops first; the order decides
                // which error comes out when the number is bad as well.
                if (cur_undefined) undefined_coordinate("real");
                C pos = add(R(cur.re), mul(R(pop()), J));
                if (!absolute) pos = add(pos, mul(R(cur.im), J));
                segs.push_back({Segment::Line, cur, {}, {}, pos});
                cur = pos;
                break;
            }
            case 'C': {
                double a = pop(), b = pop();
                C c1 = pair(a, b);
                a = pop(), b = pop();
                C c2 = pair(a, b);
                a = pop(), b = pop();
                C end = pair(a, b);
                if (!absolute && cur_undefined) relative_to_undefined();
                if (!absolute) {
                    // Both controls and the end are relative to the point where the segment
                    // starts, so cur must not change until all three are shifted.
                    c1 = add(c1, cur);
                    c2 = add(c2, cur);
                    end = add(end, cur);
                }
                segs.push_back({Segment::Cubic, cur, c1, c2, end});
                cur = end;
                cur_undefined = false;
                break;
            }
            case 'S': {
                // The previous second control mirrored through the current point: with cur (10, 0)
                // and c2 (8, 3) it is (12, -3). After C or S a segment has just been pushed, so
                // segs.back() exists and is that curve.
                C c1 = (last_command != 'C' && last_command != 'S') ? cur : sub(add(cur, cur), segs.back().c2);
                double a = pop(), b = pop();
                C c2 = pair(a, b);
                a = pop(), b = pop();
                C end = pair(a, b);
                if (!absolute && cur_undefined) relative_to_undefined();
                if (!absolute) {
                    // c1 is left out because it was built from cur and is already absolute.
                    c2 = add(c2, cur);
                    end = add(end, cur);
                }
                segs.push_back({Segment::Cubic, cur, c1, c2, end});
                cur = end;
                cur_undefined = false;
                break;
            }
            case 'Q': {
                double a = pop(), b = pop();
                C c = pair(a, b);
                a = pop(), b = pop();
                C end = pair(a, b);
                if (!absolute && cur_undefined) relative_to_undefined();
                if (!absolute) {
                    c = add(c, cur);
                    end = add(end, cur);
                }
                segs.push_back({Segment::Quad, cur, c, {}, end});
                cur = end;
                cur_undefined = false;
                break;
            }
            case 'T': {
                bool reflect = last_command == 'Q' || last_command == 'T';
                if (reflect && segs.back().control_undefined) undefined_operand("-", "complex", "NoneType");
                // Without a preceding Q or T the control falls on the current point; otherwise it
                // is the last control mirrored through it.
                C c = reflect ? sub(add(cur, cur), segs.back().c1) : cur;
                double a = pop(), b = pop();
                C end = pair(a, b);
                if (!absolute && cur_undefined) relative_to_undefined();
                if (!absolute) end = add(end, cur);
                Segment q{Segment::Quad, cur, c, {}, end};
                // Remembered on the segment because cur_undefined is cleared below, while a
                // following T still has to fail when it mirrors this control.
                q.control_undefined = !reflect && cur_undefined;
                segs.push_back(q);
                cur = end;
                cur_undefined = false;
                break;
            }
            case 'A': {
                double a = pop(), b = pop();
                C radius = pair(a, b);
                double rotation = pop();
                double large = pop();
                double sweep = pop();
                a = pop(), b = pop();
                C end = pair(a, b);
                if (!absolute && cur_undefined) relative_to_undefined();
                if (!absolute) end = add(end, cur);
                // An arc with a zero radius is drawn as a straight line. Testing this first also
                // keeps make_arc from dividing by zero, and lets such an arc pass from an
                // undefined point.
                if (radius.re == 0 || radius.im == 0)
                    segs.push_back({Segment::Line, cur, {}, {}, end});
                else if (cur_undefined)
                    undefined_operand("-", "NoneType", "complex");  // start - end, placing the arc
                else
                    segs.push_back(make_arc(cur, radius, rotation, large != 0, sweep != 0, end));
                cur = end;
                cur_undefined = false;
                break;
            }
        }
    }
    // the closing segment's end - start, the first point taken that needs it
    if (open_close) undefined_operand("-", "NoneType", "complex");

    std::vector<Point> pts;
    pts.reserve(segs.size() + 1);
    // Only starts are taken here, so the end of an earlier subpath can be absent: "M0 0 L10 0 M5 5
    // L6 6" gives (0, 0), (5, 5) and (6, 6), without (10, 0).
    for (auto &s : segs) {
        C p = s.point(0);
        pts.push_back({p.re, p.im});
    }
    if (!segs.empty()) {
        C p = segs.back().point(1);
        pts.push_back({p.re, p.im});
    }
    return pts;
}

// -------------------------------------------------------------- bounds ----

namespace {

// Compares the ending so that a namespaced tag "{uri}rect" matches as well as "rect"; any longer
// name with that ending matches too.
bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// A missing attribute counts as 0, but one that is present goes to read_float even when empty, so
// its errors reach the caller.
double attr_float(const Document &doc, const Element &e, std::string_view name) {
    const std::string_view *v = doc.get(e, name);
    return v ? read_float(*v) : 0.0;
}

}  // namespace

// Walks the tree with its own stack instead of recursion, so deep nesting does not use up the call
// stack. Matrices are kept by index, since growing the vector may move them.
std::vector<Point> extreme_points(const Document &doc, uint32_t node, const Matrix &parent) {
    std::vector<Point> out;
    std::vector<Matrix> matrices{parent};
    // (node, index of the matrix in force for its parent)
    std::vector<std::pair<uint32_t, size_t>> stack{{node, 0}};
    while (!stack.empty()) {
        auto [id, mi] = stack.back();
        stack.pop_back();
        const Element &e = doc.nodes[id];
        size_t own = mi;
        if (const std::string_view *t = doc.get(e, "transform"); t && !t->empty()) {
            // The parent's matrix stands on the left, so an element's own transform acts on its
            // coordinates first.
            matrices.push_back(multiply(matrices[mi], parse_transform(*t)));
            own = matrices.size() - 1;
        }
        // This reference is taken after the push above and nothing more is added in this round, so
        // it stays valid for emit.
        const Matrix &m = matrices[own];
        auto emit = [&](double x, double y) { out.push_back(apply(m, x, y)); };
        if (ends_with(e.tag, "rect")) {
            double x = attr_float(doc, e, "x"), y = attr_float(doc, e, "y");
            double w = attr_float(doc, e, "width"), h = attr_float(doc, e, "height");
            // All four corners are needed because a rotation or a negative scale can make any of
            // them the outermost.
            emit(x, y);
            emit(x + w, y);
            emit(x, y + h);
            emit(x + w, y + h);
        } else if (ends_with(e.tag, "circle")) {
            double cx = attr_float(doc, e, "cx"), cy = attr_float(doc, e, "cy"), r = attr_float(doc, e, "r");
            // The leftmost, rightmost, top and bottom points are chosen before the transform and
            // then mapped.
            emit(cx - r, cy);
            emit(cx + r, cy);
            emit(cx, cy - r);
            emit(cx, cy + r);
        } else if (ends_with(e.tag, "path")) {
            const std::string_view *d = doc.get(e, "d");
            if (d)
                for (auto p : path_points(*d)) emit(p.x, p.y);
        } else {
            auto kids = doc.children(id);
            // Pushed in reverse so that the first child is popped first and points come out in
            // document order. Children of a rect, circle or path are not visited.
            for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({*it, own});
        }
    }
    return out;
}

}  // namespace svg
