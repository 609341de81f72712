# Sourced by the build scripts: sets ccache_launcher to the CMake options
# that compile through ccache when it is installed (empty otherwise), with
# the project folder as ccache's base directory, so a clone in another
# folder hits the cache of this one; the sloppiness lets ccache cache the
# compiles that use a precompiled header. CCACHE_DISABLE=1 turns the cache
# off (the compiler runs directly under the launcher).
ccache_launcher=()
if command -v ccache >/dev/null; then
  ccache_launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(pwd)}
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
fi
