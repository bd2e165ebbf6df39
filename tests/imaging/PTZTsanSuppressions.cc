// Thread sanitizer suppressions of the pan-tilt correction test programs.
//
// OpenCV's image writers initialise GDAL, whose own two locks are taken in
// both orders inside that library; not ours to fix. OpenCV's parallel loops
// run on TBB, uninstrumented, whose own hand-over of memory between its
// workers the sanitizer cannot see.
extern "C" const char* __tsan_default_suppressions() {
  return "deadlock:*libgdal*\ncalled_from_lib:libtbb.so\n";
}
