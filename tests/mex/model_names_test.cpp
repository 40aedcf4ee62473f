/*
 * Checks rewrite_for_backend against a table. Only a bare file name ending in _fp16.onnx becomes
 * _fp32.mnn. Names with a directory part, with no underscore before fp16, or with another
 * extension come back unchanged. Also pins the default model name.
 */
#include "model_names.h"

#include <gtest/gtest.h>

TEST(ModelNames, RewriteForBackend) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"a_fp16.onnx", "a_fp32.mnn"},
        {"fold_3_fp16.onnx", "fold_3_fp32.mnn"},
        {"_fp16.onnx", "_fp32.mnn"},
        {"fp16.onnx", "fp16.onnx"},
        {"dir/a_fp16.onnx", "dir/a_fp16.onnx"},
        {"dir\\a_fp16.onnx", "dir\\a_fp16.onnx"},
        {"x_fp16.onnxz", "x_fp16.onnxz"},
        {"a_fp32.mnn", "a_fp32.mnn"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(velk::rewrite_for_backend(c.in), c.out) << c.in;
    EXPECT_STREQ(velk::default_model_name(), "fold_0_fp32.mnn");
}
