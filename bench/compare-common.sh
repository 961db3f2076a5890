# Shared by bench/compare-report and bench/compare-zones (sourced, not run): the benchmark
# files, timing and the table. The files are 6000x4000, made once, deterministically, under
# BUILD_DIR/bench-data/. Runs of levrano-cli and of `vips hist_find` on the same file alternate;
# the table shows medians, their ratio and levrano-cli's peak resident memory against its limit.

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
cli="$build/levrano-cli"
data="$build/bench-data"
runs="${LEVRANO_BENCH_RUNS:-5}"
w=6000
h=4000

if [[ ! -x "$cli" ]]; then
    echo "$(basename "$0"): $cli not found; build the levrano-cli target first" >&2
    exit 2
fi
for tool in vips /usr/bin/time bc; do
    if ! command -v "$tool" >/dev/null; then
        echo "$(basename "$0"): $tool is needed (apt-get install libvips-tools time bc)" >&2
        exit 2
    fi
done
mkdir -p "$data"

# A smooth, photo-like picture: three crossed sine fields with gaussian grain, 16-bit; from it
# the 8-bit JPEGs (quality 92, 4:4:4 as vips writes at that quality; one with a restart marker
# after every row of blocks) and a 24-bit BMP.
make_smooth_images() {
    local tmp="$data/tmp"
    mkdir -p "$tmp"
    local band=0
    for field in "3 2 7" "5 1 11" "2 4 13"; do
        read -r hf vf seed <<<"$field"
        vips sines "$tmp/s$band.v" "$w" "$h" --hfreq "$hf" --vfreq "$vf"
        vips gaussnoise "$tmp/n$band.v" "$w" "$h" --sigma 900 --mean 0 --seed "$seed"
        vips linear "$tmp/s$band.v" "$tmp/l$band.v" 28000 32000
        vips add "$tmp/l$band.v" "$tmp/n$band.v" "$tmp/a$band.v"
        band=$((band + 1))
    done
    vips bandjoin "$tmp/a0.v $tmp/a1.v $tmp/a2.v" "$tmp/rgbf.v"
    vips cast "$tmp/rgbf.v" "$tmp/rgb16.v" ushort
    vips copy "$tmp/rgb16.v" "$tmp/rgb16i.v" --interpretation rgb16
    vips tiffsave "$tmp/rgb16i.v" "$data/rgb16.tif" --compression none
    vips tiffsave "$tmp/rgb16i.v" "$data/rgb16-lzw.tif" --compression lzw
    vips linear "$tmp/rgb16.v" "$tmp/rgb8f.v" 0.00389105 0
    vips cast "$tmp/rgb8f.v" "$tmp/rgb8.v" uchar
    vips copy "$tmp/rgb8.v" "$tmp/rgb8i.v" --interpretation srgb
    vips jpegsave "$tmp/rgb8i.v" "$data/rgb8-q92.jpg" --Q 92
    vips jpegsave "$tmp/rgb8i.v" "$data/rgb8-q92-restart.jpg" --Q 92 \
        --restart-interval $((w / 8))
    vips magicksave "$tmp/rgb8i.v" "$data/rgb24.bmp" --format bmp3
    cp "$data/rgb16.tif" "$data/zones-smooth.tif"
    rm -rf "$tmp"
}

# The worst case for the zone maps: coarse noise, where every pixel may change zone.
make_noise_image() {
    local tmp="$data/tmp-noise"
    mkdir -p "$tmp"
    for band in 0 1 2; do
        vips gaussnoise "$tmp/a$band.v" "$w" "$h" --mean 25000 --sigma 18000 --seed $((band + 1))
    done
    vips bandjoin "$tmp/a0.v $tmp/a1.v $tmp/a2.v" "$tmp/rgbf.v"
    vips cast "$tmp/rgbf.v" "$tmp/rgb16.v" ushort
    vips copy "$tmp/rgb16.v" "$tmp/rgb16i.v" --interpretation rgb16
    vips tiffsave "$tmp/rgb16i.v" "$data/zones-noise.tif" --compression none
    rm -rf "$tmp"
}

for name in rgb16.tif rgb16-lzw.tif rgb8-q92.jpg rgb8-q92-restart.jpg rgb24.bmp \
    zones-smooth.tif; do
    if [[ ! -f "$data/$name" ]]; then
        echo "making the benchmark images under $data ..." >&2
        make_smooth_images
        break
    fi
done
[[ -f "$data/zones-noise.tif" ]] || make_noise_image

# Seconds taken by one run of the command; a failing run stops the benchmark.
seconds() {
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || { echo "$(basename "$0"): failed: $*" >&2; exit 1; }
    end=$(date +%s.%N)
    echo "$end - $start" | bc -l
}

median() {
    printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'
}

peak_mb() {
    /usr/bin/time -v "$@" 2>&1 >/dev/null |
        awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); printf "%d", $2 / 1024}'
}

print_table_head() {
    echo "| command | file | Levrano | hist_find | ratio | peak MB | limit MB |"
    echo "|---|---|---|---|---|---|---|"
}

# compare_row COMMAND FILE LIMIT_MB PREPARE LEVRANO-COMMAND...: PREPARE runs (untimed) before
# every levrano run.
compare_row() {
    local command="$1" name="$2" limit="$3" prepare="$4"
    shift 4
    local file="$data/$name" ours=() theirs=() a b peak
    for ((i = 0; i < runs; i++)); do
        $prepare
        ours+=("$(seconds "$@" "$file")")
        theirs+=("$(seconds vips hist_find "$file" "$data/hist.v")")
    done
    a=$(median "${ours[@]}")
    b=$(median "${theirs[@]}")
    $prepare
    peak=$(peak_mb "$@" "$file")
    printf '| %s | %s | %.0f ms | %.0f ms | %.2fx | %d | %d |\n' "$command" "$name" \
        "$(echo "$a * 1000" | bc -l)" "$(echo "$b * 1000" | bc -l)" "$(echo "$a / $b" | bc -l)" \
        "$peak" "$limit"
    rm -f "$data/hist.v"
}
