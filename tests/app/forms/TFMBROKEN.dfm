object fmBROKEN: TfmBROKEN
  Caption = 'Pallumo'
  ClientHeight = 114
  ClientWidth = 116
  object edSERIALNUM: TEdit
    Left = 8
    Top = 8
    Width = 97
    ReadOnly = Maybe
  end
end
