function expect_error(fn, id, msg)
% EXPECT_ERROR(FN, ID, MSG) asserts that calling FN raises exactly ID and MSG.
  try
    fn();
  catch err
    if ~strcmp(err.identifier, id) || ~strcmp(err.message, msg)
      error('expect_error:mismatch', 'expected [%s] "%s", got [%s] "%s"', ...
            id, msg, err.identifier, err.message);
    end
    return;
  end
  error('expect_error:none', 'expected [%s] "%s", but no error was raised', id, msg);
end
