// The bodies of the built-in templates: the images (images.cpp, written by
// make_images.py) and the text pages, style sheet and script (pages.cpp,
// which also holds the template table). Each image array ends with the NUL
// of its literal, which is not part of the image.
#pragma once

extern const char PAGE_TINYGIF[44];
extern const char PAGE_LOGO1[4555];
extern const char PAGE_LOGO[2769];
extern const char PAGE_CHECKEREDGIF[65];
extern const char PAGE_TINYSWF[328];
extern const char PAGE_UPARROW[97];
extern const char PAGE_DOWNARROW[98];
