/* The Gwyddion side of the peer comparison: times, on the maps that bench_map2d wrote, the
 * Gwyddion calls a user would make for the same work as Map2D's operations, and writes one
 * CSV line per operation, size and threading mode:
 *   operation,size,peer,seconds,reps,calls
 * where seconds is the median over reps repetitions of the mean time of calls calls (each on
 * fresh input, restored outside the timed region), the same protocol as bench/peers.py.
 *
 *   gwy_peer MAPDIR OUT.csv [SIZES] [st|mt|both] [OPERATIONS]
 *
 * peer is "gwyddion" with Gwyddion's OpenMP threads disabled and "gwyddion-mt" with them
 * enabled (OMP_NUM_THREADS or all cores), when the library was built with OpenMP.
 * OPERATIONS, comma-separated names, times only those (default: all). */
/* Written in Gwyddion's own style, as the code it calls. */
/* clang-format off */
#include <libgwyddion/gwyddion.h>
#include <libprocess/gwyprocess.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef struct {
    int n;
    GwyDataField *z;        /* the map, voids 0 */
    GwyDataField *data;     /* 1 at data pixels, 0 at voids */
    GwyDataField *voids;    /* 1 at voids: the pixels to fill */
    GwyDataField *work, *num, *den, *dest, *grains;
    GwyDataField *made;     /* a result the call creates, released before the next call */
    double sigma;
} Ctx;

typedef struct {
    const char *name;
    void (*restore)(Ctx *);
    void (*run)(Ctx *);
} Op;

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + 1e-9*t.tv_nsec;
}

static GwyDataField *read_map(const char *dir, const char *stem, int n)
{
    char path[4096], magic[8];
    int dims[2];
    double limits[4];
    GwyDataField *f = NULL;
    FILE *in;

    snprintf(path, sizeof path, "%s/%s_%d.map", dir, stem, n);
    in = fopen(path, "rb");
    if (!in)
        return NULL;
    if (fread(magic, 1, 8, in) == 8 && memcmp(magic, "MAP2DBM1", 8) == 0
        && fread(dims, sizeof dims, 1, in) == 1 && fread(limits, sizeof limits, 1, in) == 1
        && dims[0] > 0 && dims[1] > 0) {
        f = gwy_data_field_new(dims[0], dims[1], limits[1] - limits[0], limits[3] - limits[2], FALSE);
        if (fread(gwy_data_field_get_data(f), sizeof(double), (size_t)dims[0]*dims[1], in)
            != (size_t)dims[0]*dims[1]) {
            g_object_unref(f);
            f = NULL;
        }
        else
            gwy_data_field_invalidate(f);
    }
    fclose(in);
    return f;
}

static void release_made(Ctx *c)
{
    if (c->made)
        g_object_unref(c->made);
    c->made = NULL;
}

static void restore_work(Ctx *c) { gwy_data_field_copy(c->z, c->work, FALSE); }
static void restore_none(Ctx *c) { release_made(c); }

/* Smear: the void-aware Gaussian as G(z*w)/G(w), w the data indicator. */
static void restore_smear(Ctx *c) { (void)c; }
static void run_smear(Ctx *c)
{
    double *num, *den;
    int k, npix = c->n*c->n;

    gwy_data_field_multiply_fields(c->num, c->z, c->data);
    gwy_data_field_copy(c->data, c->den, FALSE);
    gwy_data_field_filter_gaussian(c->num, c->sigma);
    gwy_data_field_filter_gaussian(c->den, c->sigma);
    num = gwy_data_field_get_data(c->num);
    den = gwy_data_field_get_data(c->den);
    for (k = 0; k < npix; k++)
        num[k] = den[k] != 0 ? num[k]/den[k] : 0;
    gwy_data_field_invalidate(c->num);
}

/* FillVoids: Gwyddion's Laplace interpolation of the masked pixels. */
static void run_fillvoids(Ctx *c) { gwy_data_field_laplace_solve(c->work, c->voids, -1, 1.0); }

/* The affine resampling with linear interpolation; pixels outside the source become 0. */
static void affine(Ctx *c, GwyDataField *dest, double sx, double sy, double bx, double by)
{
    const double inv[6] = { 1/sx, 0, 0, 1/sy, bx, by };
    gwy_data_field_affine(c->z, dest, inv, GWY_INTERPOLATION_LINEAR, GWY_EXTERIOR_FIXED_VALUE, 0);
}

static void run_shift(Ctx *c) { affine(c, c->dest, 1, 1, -10.3, 5.7); }

static void run_rescale(Ctx *c)
{
    const double m = 0.5*c->n*(1 - 1/1.5);
    affine(c, c->dest, 1.5, 1.5, m, m);
}

static void run_rotate(Ctx *c)
{
    c->made = gwy_data_field_new_rotated(c->z, NULL, 17*G_PI/180, GWY_INTERPOLATION_LINEAR,
                                         GWY_ROTATE_RESIZE_SAME_SIZE);
}

static void run_fill(Ctx *c) { affine(c, c->dest, 1, 1, 0.37, 0.61); }

/* Resize to the region [0.1n + 0.37, 0.9n + 0.37] x [0.1n + 0.61, 0.9n + 0.61]: as many
 * pixels as Map2D::Resize makes (the span rounded up). */
static int resize_pixels(int n) { return (int)ceil(0.8*n - 1e-3); }
static void run_resize(Ctx *c)
{
    int m = resize_pixels(c->n);
    c->made = gwy_data_field_new(m, m, m, m, FALSE);
    affine(c, c->made, 1, 1, 0.1*c->n + 0.37, 0.1*c->n + 0.61);
}

/* Despeckle: mark the data, drop grains of at most 20 pixels, void what was dropped. */
static void run_despeckle(Ctx *c)
{
    double *w = gwy_data_field_get_data(c->work), *g = gwy_data_field_get_data(c->grains);
    int k, npix = c->n*c->n;

    for (k = 0; k < npix; k++)
        g[k] = w[k] != 0;
    gwy_data_field_invalidate(c->grains);
    gwy_data_field_grains_remove_by_size(c->grains, 21);
    for (k = 0; k < npix; k++)
        if (!g[k])
            w[k] = 0;
    gwy_data_field_invalidate(c->work);
}

/* Despike: the nearest tool, a 7 x 7 median filter. */
static void run_despike(Ctx *c) { gwy_data_field_filter_median(c->work, 7); }

/* RemovePolynomial: the same terms fitted over the data pixels, then subtracted from them. */
static void remove_poly(Ctx *c, int xdegree, int ydegree)
{
    gint powers[2*66];
    int a, b, nterms = 0, total = xdegree > ydegree ? xdegree : ydegree;
    double *w = gwy_data_field_get_data(c->work), *d = gwy_data_field_get_data(c->data);
    double *minus = gwy_data_field_get_data(c->dest), *coeffs;
    int k, npix = c->n*c->n;

    for (a = 0; a <= xdegree; a++)
        for (b = 0; b <= ydegree; b++)
            if (a + b <= total) {
                powers[2*nterms] = a;
                powers[2*nterms + 1] = b;
                nterms++;
            }
    coeffs = gwy_data_field_fit_poly(c->work, c->data, nterms, powers, FALSE, NULL);
    gwy_data_field_clear(c->dest);
    gwy_data_field_subtract_poly(c->dest, nterms, powers, coeffs); /* minus the fit */
    for (k = 0; k < npix; k++)
        if (d[k])
            w[k] += minus[k];
    gwy_data_field_invalidate(c->work);
    g_free(coeffs);
}
static void run_poly11(Ctx *c) { remove_poly(c, 1, 1); }
static void run_poly55(Ctx *c) { remove_poly(c, 5, 5); }

/* HeightParameters: moments and extremes over the data pixels. */
static volatile double heights_sink;
static void run_heights(Ctx *c)
{
    double avg, ra, rms, skew, kurtosis, min, max;
    gwy_data_field_area_get_stats_mask(c->work, c->data, GWY_MASK_INCLUDE, 0, 0, c->n, c->n,
                                       &avg, &ra, &rms, &skew, &kurtosis);
    gwy_data_field_area_get_min_max_mask(c->work, c->data, GWY_MASK_INCLUDE, 0, 0, c->n, c->n, &min, &max);
    heights_sink = avg + ra + rms + skew + kurtosis + min + max;
}

static double median(double *v, int n)
{
    int i, j;
    for (i = 1; i < n; i++)
        for (j = i; j > 0 && v[j - 1] > v[j]; j--) {
            double t = v[j];
            v[j] = v[j - 1];
            v[j - 1] = t;
        }
    return n % 2 ? v[n/2] : 0.5*(v[n/2 - 1] + v[n/2]);
}

/* Whether name is one of the comma-separated names of list. */
static int listed(const char *list, const char *name)
{
    size_t n = strlen(name);
    const char *p;

    for (p = list; (p = strstr(p, name)) != NULL; p += n)
        if ((p == list || p[-1] == ',') && (p[n] == ',' || p[n] == '\0'))
            return 1;
    return 0;
}

/* One warm-up call sets the batch size: repetitions of about 0.1 s, five of them (three
 * when a call takes over a second). */
static double measure(const Op *op, Ctx *c, int *reps, int *calls)
{
    double t0, first, rep[5];
    int r, k;

    op->restore(c);
    t0 = now();
    op->run(c);
    first = now() - t0;
    *calls = first > 0.1 ? 1 : (int)fmin(1000, ceil(0.1/fmax(first, 1e-7)));
    *reps = first > 1.0 ? 3 : 5;
    for (r = 0; r < *reps; r++) {
        double sum = 0;
        for (k = 0; k < *calls; k++) {
            op->restore(c);
            t0 = now();
            op->run(c);
            sum += now() - t0;
        }
        rep[r] = sum / *calls;
    }
    op->restore(c);
    return median(rep, *reps);
}

static void setup(Ctx *c, GwyDataField *z)
{
    double *zd, *dd, *vd;
    int k, npix;

    memset(c, 0, sizeof *c);
    c->n = gwy_data_field_get_xres(z);
    c->z = z;
    c->data = gwy_data_field_new_alike(z, TRUE);
    c->voids = gwy_data_field_new_alike(z, TRUE);
    zd = gwy_data_field_get_data(z);
    dd = gwy_data_field_get_data(c->data);
    vd = gwy_data_field_get_data(c->voids);
    npix = c->n*c->n;
    for (k = 0; k < npix; k++) {
        dd[k] = zd[k] != 0;
        vd[k] = zd[k] == 0;
    }
    gwy_data_field_invalidate(c->data);
    gwy_data_field_invalidate(c->voids);
    c->work = gwy_data_field_duplicate(z);
    c->num = gwy_data_field_new_alike(z, TRUE);
    c->den = gwy_data_field_new_alike(z, TRUE);
    c->dest = gwy_data_field_new_alike(z, TRUE);
    c->grains = gwy_data_field_new_alike(z, TRUE);
}

static void teardown(Ctx *c)
{
    GwyDataField *all[] = { c->data, c->voids, c->work, c->num, c->den, c->dest, c->grains };
    unsigned i;
    release_made(c);
    for (i = 0; i < G_N_ELEMENTS(all); i++)
        g_object_unref(all[i]);
}

int main(int argc, char **argv)
{
    static const Op ops[] = {
        { "Smear_s3", restore_smear, run_smear },
        { "Smear_s10", restore_smear, run_smear },
        { "Smear_s30", restore_smear, run_smear },
        { "FillVoids", restore_work, run_fillvoids },
        { "Shift", restore_none, run_shift },
        { "Rescale", restore_none, run_rescale },
        { "Rotate", restore_none, run_rotate },
        { "Fill", restore_none, run_fill },
        { "Resize", restore_none, run_resize },
        { "Despeckle", restore_work, run_despeckle },
        { "Despike", restore_work, run_despike },
        { "RemovePolynomial_1_1", restore_work, run_poly11 },
        { "RemovePolynomial_5_5", restore_work, run_poly55 },
        { "HeightParameters", restore_work, run_heights },
    };
    const char *sizes = argc > 3 ? argv[3] : "256,1024,2048";
    const char *modes = argc > 4 ? argv[4] : "both";
    const char *only = argc > 5 ? argv[5] : NULL;
    char *list, *tok, *save = NULL;
    FILE *out;
    int mt;

    if (argc < 3) {
        fprintf(stderr, "usage: %s MAPDIR OUT.csv [SIZES] [st|mt|both] [OPERATIONS]\n", argv[0]);
        return 2;
    }
    out = fopen(argv[2], "w");
    if (!out) {
        perror(argv[2]);
        return 1;
    }
    fprintf(out, "operation,size,peer,seconds,reps,calls\n");
    list = g_strdup(sizes);
    for (tok = strtok_r(list, ",", &save); tok; tok = strtok_r(NULL, ",", &save)) {
        int n = atoi(tok);
        GwyDataField *z = read_map(argv[1], "z", n);
        Ctx c;
        if (!z) {
            fprintf(stderr, "gwy_peer: cannot read %s/z_%d.map\n", argv[1], n);
            return 1;
        }
        setup(&c, z);
        for (mt = 0; mt <= 1; mt++) {
            unsigned i;
            if ((mt == 0 && strcmp(modes, "mt") == 0) || (mt == 1 && strcmp(modes, "st") == 0))
                continue;
            gwy_threads_set_enabled(mt);
            if (mt && !gwy_threads_are_enabled())
                break; /* built without OpenMP */
            for (i = 0; i < G_N_ELEMENTS(ops); i++) {
                int reps, calls;
                double s;
                if (only && !listed(only, ops[i].name))
                    continue;
                if (strncmp(ops[i].name, "Smear_s", 7) == 0)
                    c.sigma = atof(ops[i].name + 7);
                s = measure(&ops[i], &c, &reps, &calls);
                fprintf(out, "%s,%d,%s,%.9g,%d,%d\n", ops[i].name, n, mt ? "gwyddion-mt" : "gwyddion",
                        s, reps, calls);
                fflush(out);
            }
        }
        teardown(&c);
        g_object_unref(z);
    }
    g_free(list);
    return fclose(out) == 0 ? 0 : 1;
}
