// Small builders shared by the photos tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "pelm/folio/blobstore.hpp"
#include "pelm/photos/actions.hpp"
#include "pelm/photos/doc.hpp"

namespace pelm::photos::testing {

inline std::string content_of(int i) {
  return folio::blobstore::hash_bytes("image " + std::to_string(i));
}

inline OpenImage image(int i) {
  return OpenImage{"/photos/" + std::to_string(i) + ".jpg", std::to_string(i) + ".jpg", 640, 480,
                   content_of(i)};
}

inline std::string id_of(int i) { return "photos.photo:" + content_of(i); }

inline LibraryPhoto photo(int i) { return new_photo(image(i)); }

// Applies and commits; fails the test on a refusal.
inline void must_apply(crdt::Document& doc, const PhotosAction& action) {
  auto applied = apply(action, doc);
  ASSERT_TRUE(applied) << name(action) << ": " << applied.error().message;
  doc.commit();
}

// A library of photographs 0 .. count-1 written by one save (importing them one by one is
// covered by the action tests).
inline crdt::Document library_of(int count) {
  crdt::Document doc("alice");
  PhotoLibrary library;
  for (int i = 0; i < count; ++i) library.photos.push_back(photo(i));
  EXPECT_TRUE(save(doc, PhotoLibrary{}, library));
  doc.commit();
  return doc;
}

inline PhotoLibrary loaded(const crdt::Document& doc) {
  auto library = read(doc);
  EXPECT_TRUE(library) << library.error().display();
  return library ? *library : PhotoLibrary{};
}

}  // namespace pelm::photos::testing
