/* The shared library's own translation unit; all code comes from the core
 * archive, linked whole. */
typedef int ovpod_so_unit;
