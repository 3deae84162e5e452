object fmBROKEN: TfmBROKEN
  Caption = 'Broken'
  object edText: TEdit
    Left = 8
    Width = 'wide'
  end
end
