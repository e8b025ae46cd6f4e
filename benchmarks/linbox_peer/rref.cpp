// Reduced row echelon form of a sparse matrix over GF(1000003) with LinBox.
//
//     rref MATRIX.sms [ROWS_OUT]
//
// Input: SMS text, "m n M" then 1-based "i j v" lines, ended by "0 0 0".
// Step 1 is LinBox's sparse elimination GaussDomain::QLUPin (A = Q L U P, its
// own row and column reordering for sparsity: sparsest row, then sparsest
// column in it). U is upper triangular in LinBox's column order. LinBox has
// no reduced form for sparse matrices, so step 2 back-substitutes U here
// (last pivot row first) until each pivot column holds a single 1: the
// reduced echelon form in LinBox's column order, same row space as the input.
// Prints "lu_seconds backsub_seconds rank"; only the two steps are timed.
// With ROWS_OUT, writes the reduced rows, one a line: the input column
// (0-based) of the pivot, then "column value" pairs of the row.

#include <linbox/linbox-config.h>

#include <givaro/modular.h>
#include <linbox/algorithms/gauss.h>
#include <linbox/blackbox/permutation.h>
#include <linbox/matrix/sparse-matrix.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

using namespace LinBox;

typedef Givaro::Modular<double> Field;
typedef SparseMatrix<Field, SparseMatrixFormat::SparseSeq> Sparse;

static const uint64_t P = 1000003;

static uint64_t inv_mod(uint64_t a) {
    uint64_t r = 1, e = P - 2;
    while (e) {
        if (e & 1) r = r * a % P;
        a = a * a % P;
        e >>= 1;
    }
    return r;
}

static double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: rref MATRIX.sms [ROWS_OUT]\n");
        return 2;
    }
    // QLUPin writes Q, L, U and P to the commentator's report stream (a
    // /dev/null file stream when built with DISABLE_COMMENTATOR): a stream in
    // a failed state skips the formatting, which would dominate the time.
    commentator().report().setstate(std::ios::badbit);
    FILE* f = std::fopen(argv[1], "r");
    if (!f) { std::perror(argv[1]); return 2; }
    size_t m, n;
    char kind;
    if (std::fscanf(f, "%zu %zu %c", &m, &n, &kind) != 3 || kind != 'M') {
        std::fprintf(stderr, "bad SMS header\n");
        return 2;
    }
    std::vector<std::vector<std::pair<size_t, uint64_t>>> rows(m);
    size_t i, j;
    unsigned long long v;
    while (std::fscanf(f, "%zu %zu %llu", &i, &j, &v) == 3 && i) {
        v %= P;
        if (v) rows[i - 1].emplace_back(j - 1, v);
    }
    std::fclose(f);

    Field F(P);
    Sparse A(F, m, n);
    for (size_t r = 0; r < m; ++r) {
        std::sort(rows[r].begin(), rows[r].end());
        auto& row = A[r];
        row.reserve(rows[r].size());
        for (auto& e : rows[r]) row.emplace_back((unsigned)e.first, (double)e.second);
        std::vector<std::pair<size_t, uint64_t>>().swap(rows[r]);
    }

    // Step 1: LinBox sparse elimination.
    double t0 = now();
    GaussDomain<Field> GD(F);
    Sparse L(F, m, m);
    Permutation<Field> Qp(F, (int)m), Pp(F, (int)n);
    size_t rank = 0;
    Field::Element det;
    GD.QLUPin(rank, det, Qp, L, A, Pp, m, n);
    double t1 = now();

    // Step 2: back substitution. Labels 0..rank-1 are the pivots; row k of U
    // starts with its pivot at label k and holds only labels >= k. A finished
    // row l holds 1 at label l and otherwise only non-pivot labels (>= rank),
    // so subtracting it adds no pivot label to row k: one pass over row k's
    // own pivot labels above k clears them all.
    std::vector<std::vector<std::pair<unsigned, uint64_t>>> R(rank);
    std::vector<uint64_t> acc(n, 0);
    std::vector<char> used(n, 0);
    std::vector<unsigned> touched;
    for (size_t k = rank; k-- > 0;) {
        auto& u = A[k];
        uint64_t pinv = inv_mod((uint64_t)u[0].second);
        touched.clear();
        for (auto& e : u) {
            acc[e.first] = (uint64_t)e.second * pinv % P;
            used[e.first] = 1;
            touched.push_back(e.first);
        }
        std::vector<unsigned> piv;
        for (auto& e : u)
            if (e.first > k && e.first < rank) piv.push_back(e.first);
        for (size_t t = piv.size(); t-- > 0;) {
            unsigned l = piv[t];
            uint64_t c = acc[l];
            if (!c) continue;
            uint64_t neg = P - c;
            for (auto& e : R[l]) {
                if (!used[e.first]) { used[e.first] = 1; acc[e.first] = 0; touched.push_back(e.first); }
                acc[e.first] = (acc[e.first] + neg * e.second) % P;
            }
        }
        std::sort(touched.begin(), touched.end());
        auto& out = R[k];
        for (unsigned c : touched) {
            if (acc[c]) out.emplace_back(c, acc[c]);
            acc[c] = 0;
            used[c] = 0;
        }
    }
    double t2 = now();

    size_t nnz = 0;
    for (auto& r : R) nnz += r.size();
    std::printf("%.6f %.6f %zu %zu\n", t1 - t0, t2 - t1, rank, nnz);

    if (argc > 2) {
        // label -> input column: (P x)[label] = x[col].
        std::vector<double> x(n), y(n);
        for (size_t c = 0; c < n; ++c) x[c] = (double)c;
        Pp.apply(y, x);
        FILE* o = std::fopen(argv[2], "w");
        if (!o) { std::perror(argv[2]); return 2; }
        for (size_t k = 0; k < rank; ++k) {
            std::fprintf(o, "%zu", (size_t)y[k]);
            for (auto& e : R[k]) std::fprintf(o, " %zu %llu", (size_t)y[e.first], (unsigned long long)e.second);
            std::fputc('\n', o);
        }
        std::fclose(o);
    }
    return 0;
}
